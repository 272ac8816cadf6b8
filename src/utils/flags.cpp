#include "utils/flags.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "utils/quote.h"

namespace keldaro::utils {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

enum class IntFault { None, Syntax, Range };

// ASCII letters to lower case; other bytes stay outside 'a'..'z'.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// An underscore may only stand between digits, a base prefix counting as a digit: "0x_1" and
// "1_000" pass, "_1", "1__0" and "1_" do not.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned part of an integer, base from its prefix. Overflow is reported at the digit where
// it happens, before later digits are looked at, so "99999999999999999999x" is out of range
// rather than malformed: that order is what scripts see from the parser we copy.
IntFault parseMagnitude(std::string_view s, uint64_t& n) {
  n = 0;
  if (s.empty()) return IntFault::Syntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return IntFault::Syntax;
    }
    if (digit >= base) return IntFault::Syntax;
    if (n >= cutoff) return IntFault::Range;
    n *= base;
    uint64_t next = n + digit;
    if (next < n) return IntFault::Range;
    n = next;
  }
  if (underscores && !underscoresOk(whole)) return IntFault::Syntax;
  return IntFault::None;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos;
       start = at + from.size()) {
    out.append(text, start, at - start);
    out += to;
  }
  out.append(text, start);
  return out;
}

std::unexpected<Error> flagError(std::string message) {
  return fail(std::move(message), ErrorKind::InvalidArgument);
}

}  // namespace

Result<int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  uint64_t magnitude;
  switch (parseMagnitude(text, magnitude)) {
    case IntFault::Syntax:
      return fail(std::string(kParseError), ErrorKind::InvalidArgument);
    case IntFault::Range:
      return fail(std::string(kRangeError), ErrorKind::InvalidArgument);
    case IntFault::None:
      break;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if (negative ? magnitude > kLimit : magnitude >= kLimit) {
    return fail(std::string(kRangeError), ErrorKind::InvalidArgument);
  }
  // Two's complement wrap-around gives INT64_MIN for a magnitude of 2^63.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<bool> parseBoolean(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return fail(std::string(kParseError), ErrorKind::InvalidArgument);
}

struct FlagSet::Flag {
  enum class Type { String, Bool, Int };

  std::string name;
  std::string usage;
  Type type = Type::String;
  // The current values, referenced by callers; only the one of `type` is used.
  std::string stringValue;
  bool boolValue = false;
  int64_t intValue = 0;
  // The defaults, for the usage text.
  std::string stringDefault;
  bool boolDefault = false;
  int64_t intDefault = 0;
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  bool set = false;
};

FlagSet::FlagSet(std::string programName) : programName_(std::move(programName)) {}

FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::define(std::string name, std::string usage) {
  auto& flag = *flags_.emplace_back(std::make_unique<Flag>());
  flag.name = std::move(name);
  flag.usage = std::move(usage);
  std::optional<std::string> fault;
  if (flag.name.empty()) {
    fault = "flag name is empty";
  } else if (flag.name.front() == '-') {
    fault = fmt::format("flag {} begins with -", goQuote(flag.name));
  } else if (flag.name.find('=') != std::string::npos) {
    fault = fmt::format("flag {} contains =", goQuote(flag.name));
  } else if (!byName_.emplace(flag.name, &flag).second) {
    fault = "flag redefined: " + flag.name;
  }
  if (fault && !definitionError_) definitionError_ = std::move(fault);
  return flag;
}

const std::string& FlagSet::addString(std::string name, std::string defaultValue,
                                      std::string usage) {
  Flag& flag = define(std::move(name), std::move(usage));
  flag.type = Flag::Type::String;
  flag.stringValue = defaultValue;
  flag.stringDefault = std::move(defaultValue);
  return flag.stringValue;
}

const bool& FlagSet::addBool(std::string name, bool defaultValue, std::string usage) {
  Flag& flag = define(std::move(name), std::move(usage));
  flag.type = Flag::Type::Bool;
  flag.boolValue = flag.boolDefault = defaultValue;
  return flag.boolValue;
}

const int64_t& FlagSet::addInt(std::string name, int64_t defaultValue, std::string usage,
                               int64_t min, int64_t max) {
  Flag& flag = define(std::move(name), std::move(usage));
  flag.type = Flag::Type::Int;
  flag.intValue = flag.intDefault = defaultValue;
  flag.min = min;
  flag.max = max;
  if ((defaultValue < min || defaultValue > max) && !definitionError_) {
    definitionError_ = fmt::format("default {} of flag -{} is outside {}..{}", defaultValue,
                                   flag.name, min, max);
  }
  return flag.intValue;
}

Result<ParsedArgs> FlagSet::parse(std::span<const std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return parse(std::span<const std::string_view>(views));
}

Result<ParsedArgs> FlagSet::parse(int argc, const char* const* argv) {
  std::vector<std::string_view> views(argv, argv + argc);
  return parse(std::span<const std::string_view>(views));
}

Result<ParsedArgs> FlagSet::parse(std::span<const std::string_view> args) {
  if (definitionError_) return flagError(*definitionError_);
  // Values are collected first and stored only when every argument is good, so a failed parse
  // leaves the program's settings as they were.
  using Value = std::variant<std::string, bool, int64_t>;
  std::vector<std::pair<Flag*, Value>> assignments;

  std::size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // "" and "-" are positional
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
      name.remove_prefix(1);
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return flagError(fmt::format("bad flag syntax: {}", arg));
    }
    ++next;
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto found = byName_.find(name);
    if (found == byName_.end()) {
      // Help is asked for only by names the program left free.
      if (name == "h" || name == "help") return ParsedArgs{.helpRequested = true, .positional = {}};
      return flagError(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& flag = *found->second;

    if (flag.type == Flag::Type::Bool) {
      // A boolean never takes the next argument: "-debug false" is debug=true and a positional.
      if (!value) {
        assignments.emplace_back(&flag, true);
        continue;
      }
      auto parsed = parseBoolean(*value);
      if (!parsed) {
        return flagError(fmt::format("invalid boolean value {} for -{}: {}", goQuote(*value),
                                     name, parsed.error().message()));
      }
      assignments.emplace_back(&flag, *parsed);
      continue;
    }

    if (!value) {
      // Taken whatever it looks like: "-config -x" sets config to "-x".
      if (next == args.size()) return flagError(fmt::format("flag needs an argument: -{}", name));
      value = args[next++];
    }
    if (flag.type == Flag::Type::String) {
      assignments.emplace_back(&flag, std::string(*value));
      continue;
    }
    auto parsed = parseInteger(*value);
    if (parsed && (*parsed < flag.min || *parsed > flag.max)) {
      parsed = fail(std::string(kRangeError), ErrorKind::InvalidArgument);
    }
    if (!parsed) {
      return flagError(fmt::format("invalid value {} for flag -{}: {}", goQuote(*value), name,
                                   parsed.error().message()));
    }
    assignments.emplace_back(&flag, *parsed);
  }

  for (auto& [flag, value] : assignments) {
    if (auto* s = std::get_if<std::string>(&value)) {
      flag->stringValue = std::move(*s);
    } else if (auto* b = std::get_if<bool>(&value)) {
      flag->boolValue = *b;
    } else {
      flag->intValue = std::get<int64_t>(value);
    }
    flag->set = true;
  }
  ParsedArgs parsed;
  parsed.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return parsed;
}

bool FlagSet::wasSet(std::string_view name) const {
  auto found = byName_.find(name);
  return found != byName_.end() && found->second->set;
}

std::string FlagSet::usage() const {
  std::string out = programName_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", programName_);
  out += flagDefaults();
  return out;
}

std::string FlagSet::flagDefaults() const {
  std::string out;
  for (const auto& [name, flag] : byName_) {
    // A back-quoted word in the usage names the value, and loses its quotes in the text; a lone
    // back quote is left alone.
    std::string valueName;
    std::string usage = flag->usage;
    std::size_t open = usage.find('`');
    std::size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      valueName = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
    } else if (flag->type == Flag::Type::String) {
      valueName = "string";
    } else if (flag->type == Flag::Type::Int) {
      valueName = "int";
    }

    std::string entry = "  -" + name;
    if (!valueName.empty()) entry += " " + valueName;
    // "  -x" alone fits before the first tab stop, so a one-letter boolean keeps its usage on
    // the same line; anything longer puts it on the next one.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += replaceAll(usage, "\n", "\n    \t");
    switch (flag->type) {
      case Flag::Type::String:
        if (!flag->stringDefault.empty()) {
          entry += fmt::format(" (default {})", goQuote(flag->stringDefault));
        }
        break;
      case Flag::Type::Bool:
        if (flag->boolDefault) entry += " (default true)";
        break;
      case Flag::Type::Int:
        if (flag->intDefault != 0) entry += fmt::format(" (default {})", flag->intDefault);
        break;
    }
    entry += '\n';
    out += entry;
  }
  return out;
}

std::optional<FlagsExit> FlagSet::exitFor(const Result<ParsedArgs>& parsed) const {
  if (!parsed) return FlagsExit{.text = parsed.error().message() + "\n" + usage(), .status = 2};
  if (parsed->helpRequested) return FlagsExit{.text = usage(), .status = 0};
  return std::nullopt;
}

}  // namespace keldaro::utils
