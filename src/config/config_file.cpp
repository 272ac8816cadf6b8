/*
 * Turns YAML text into a Config and back. Loading reads the file, parses it, refuses repeated
 * keys, zeroes the sections and decodes them through the field tables; fallbacks and the
 * environment's secret come last. Saving walks the same tables to build the text by hand, then
 * passes it to an atomic replace. Errors travel as Result values, with the public functions
 * prefixing the stage that failed, and exceptions from parsing or decoding are turned into such
 * errors in Load.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "utils/file_io.h"

namespace keldaro::config {
namespace fs = std::filesystem;
using utils::readWholeFile;
using utils::replaceFileAtomically;

namespace {

constexpr char kSecretKeyEnv[] = "KELDARO_SECRET_KEY";
constexpr char kIndent[] = "    ";
constexpr char kTextTag[] = "tag:yaml.org,2002:str";

// A section's keys in file order, each bound to its member: one list drives zeroing before a
// load, decoding, and the order of writing, so a key cannot be read but not written.
template <class S>
struct Field {
  const char* key;
  // Each entry is a pointer to member, so one table serves any instance of S, and std::visit picks
  // the decodeValue or encodeValue overload by its type. A field of a new type needs an
  // alternative here and both overloads.
  std::variant<std::string S::*, int S::*, bool S::*, double S::*, std::optional<bool> S::*> member;
  bool omitWhenZero = false;
};

const Field<ServerConfig> kServerFields[] = {
    {"host", &ServerConfig::host},
    {"port", &ServerConfig::port},
    {"web_port", &ServerConfig::webPort, true},
    {"mode", &ServerConfig::mode},
    {"show_status_bar", &ServerConfig::showStatusBar},
    {"disable_gpu", &ServerConfig::disableGpu},
};
const Field<WebConfig> kWebFields[] = {
    {"host", &WebConfig::host},
    {"port", &WebConfig::port},
};
const Field<SSHConfig> kSshFields[] = {
    {"timeout", &SSHConfig::timeout},
    {"max_sessions", &SSHConfig::maxSessions},
    {"keep_alive", &SSHConfig::keepAlive},
    {"alive_interval", &SSHConfig::aliveInterval},
};
// fileSecretKey and fileApiToken are not listed, so zeroing leaves them at their initialisers
// until applyLoadRules sets them, and encodeConfig must copy them into secretKey and apiToken
// before writing.
const Field<AuthConfig> kAuthFields[] = {
    {"enable_mfa", &AuthConfig::enableMfa},
    {"secret_key", &AuthConfig::secretKey},
    {"token_expiry", &AuthConfig::tokenExpiry},
    {"api_token", &AuthConfig::apiToken},
};
const Field<LogConfig> kLogFields[] = {
    {"level", &LogConfig::level},
    {"format", &LogConfig::format},
    {"output", &LogConfig::output},
};
const Field<UpdateConfig> kUpdateFields[] = {
    {"enabled", &UpdateConfig::enabled},
    {"check_url", &UpdateConfig::checkUrl},
    {"download_url", &UpdateConfig::downloadUrl},
    {"timeout", &UpdateConfig::timeout},
};
const Field<TerminalConfig> kTerminalFields[] = {
    {"font_family", &TerminalConfig::fontFamily},
    {"font_size", &TerminalConfig::fontSize},
    {"font_weight", &TerminalConfig::fontWeight},
    {"line_height", &TerminalConfig::lineHeight},
    {"letter_spacing", &TerminalConfig::letterSpacing},
    {"cursor_style", &TerminalConfig::cursorStyle},
    {"cursor_blink", &TerminalConfig::cursorBlink},
};

// Resets just the members that the table names, to empty text, 0, false or an unset optional.
// Without this a key missing from the file would keep its initialiser, such as port 9961.
template <class S, size_t N>
void zeroFields(S& section, const Field<S> (&fields)[N]) {
  for (const auto& f : fields) {
    std::visit([&](auto member) { section.*member = {}; }, f.member);
  }
}

// ---- Scalars: what text means as each type.

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte 0x80.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the leading byte's payload bits; the loop adds six more per continuation byte. For
    // 0xC3 0xA9 that is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length: 0xC0 0xAF decodes to 0x2F in two bytes, below kMin[2] = 0x80, and
    // is refused.
    if (cp < kMin[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += len;
  }
  return true;
}

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                               "on",   "On",   "ON",   "y",   "Y"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                                "off",   "Off",   "OFF",   "n",  "N"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// Strips the sign, then a base prefix, and requires the digits to use up the rest. "-0x10" becomes
// "10" in base 16 and gives -16; "0777" has no base letter and gives 777.
std::optional<int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    base = (p == 'x' || p == 'X')   ? 16
           : (p == 'o' || p == 'O') ? 8
           : (p == 'b' || p == 'B') ? 2
                                    : 10;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  // Unsigned parsing accepts no sign, so a second one, as in "+-5", fails; it also has room for
  // 2^63, the magnitude of the lowest int64_t.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    // Negating in unsigned arithmetic avoids signed overflow: a magnitude of 2^63 wraps to itself
    // and converts to the lowest int64_t.
    return int64_t(0 - magnitude);
  }
  if (magnitude > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return int64_t(magnitude);
}

std::optional<double> parseReal(std::string_view s) {
  // Integers are tried first so that prefixed forms work for reals too: "0x10" is 16.0. A decimal
  // integer too large for int64_t falls through to the grammar below.
  if (auto i = parseInteger(s)) return double(*i);
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit before the exponent:
  // from_chars alone would also take "inf", "nan" and hexadecimal forms.
  size_t i = 0, mantissaDigits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissaDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

// ---- Decoding.

std::string at(const YAML::Node& node, std::string_view path) {
  return fmt::format("line {}: {}", node.Mark().line + 1, path);
}

const char* kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

// Quoted and block scalars, and explicit !!str, are text only: `port: "80"` is not a number.
bool isTextOnly(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == kTextTag; }

[[nodiscard]] Result<void> wrongType(const YAML::Node& node, std::string_view path,
                                     std::string_view wanted) {
  if (node.IsScalar()) {
    return fail(fmt::format("{}: cannot read \"{}\" as {}", at(node, path), node.Scalar(), wanted));
  }
  return fail(fmt::format("{}: cannot read {} as {}", at(node, path), kindName(node), wanted));
}

// The overload is chosen by member type in decodeSection. In each one null gives the zero value
// before any type check. Text takes quoted and plain scalars alike, so isTextOnly is not asked
// here.
[[nodiscard]] Result<void> decodeValue(const YAML::Node& node, std::string_view path,
                                       std::string& out) {
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  if (!node.IsScalar()) return wrongType(node, path, "text");
  if (!validUtf8(node.Scalar())) {
    return fail(fmt::format("{}: text is not valid UTF-8", at(node, path)));
  }
  out = node.Scalar();
  return {};
}

[[nodiscard]] Result<void> decodeValue(const YAML::Node& node, std::string_view path, int& out) {
  if (node.IsNull()) {
    out = 0;
    return {};
  }
  if (!node.IsScalar() || isTextOnly(node)) return wrongType(node, path, "an integer");
  auto v = parseInteger(node.Scalar());
  // Parsed as 64 bits and then checked against int, so 3000000000 is an error instead of a wrapped
  // value.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return wrongType(node, path, "an integer");
  }
  out = int(*v);
  return {};
}

[[nodiscard]] Result<void> decodeValue(const YAML::Node& node, std::string_view path, double& out) {
  if (node.IsNull()) {
    out = 0;
    return {};
  }
  if (!node.IsScalar() || isTextOnly(node)) return wrongType(node, path, "a number");
  auto v = parseReal(node.Scalar());
  if (!v) return wrongType(node, path, "a number");
  out = *v;
  return {};
}

[[nodiscard]] Result<void> decodeValue(const YAML::Node& node, std::string_view path, bool& out) {
  if (node.IsNull()) {
    out = false;
    return {};
  }
  if (!node.IsScalar() || isTextOnly(node)) return wrongType(node, path, "a boolean");
  auto v = parseBool(node.Scalar());
  if (!v) return wrongType(node, path, "a boolean");
  out = *v;
  return {};
}

[[nodiscard]] Result<void> decodeValue(const YAML::Node& node, std::string_view path,
                                       std::optional<bool>& out) {
  // Null must be caught here: the bool overload would turn it into false, but an unset
  // show_status_bar means shown.
  if (node.IsNull()) {
    out.reset();
    return {};
  }
  bool value = false;
  auto ok = decodeValue(node, path, value);
  if (!ok) return ok;
  out = value;
  return {};
}

// Decodes a section's mapping into `out`, whose members are already zero. A null section
// leaves them so.
template <class S, size_t N>
[[nodiscard]] Result<void> decodeSection(const YAML::Node& node, std::string_view name,
                                         const Field<S> (&fields)[N], S& out) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return wrongType(node, name, "a mapping");
  // The iterator yields temporaries: copy the handles out before use.
  for (auto it = node.begin(); it != node.end(); ++it) {
    YAML::Node keyNode = it->first;
    YAML::Node value = it->second;
    if (!keyNode.IsScalar()) continue;
    std::string key = keyNode.Scalar();
    for (const auto& f : fields) {
      if (key != f.key) continue;
      std::string path = fmt::format("{}.{}", name, key);
      auto ok =
          std::visit([&](auto member) { return decodeValue(value, path, out.*member); }, f.member);
      if (!ok) return ok;
      break;
    }
  }
  return {};
}

// A section held by reference: absent when the file lacks it or leaves it null.
template <class S, size_t N>
[[nodiscard]] Result<std::shared_ptr<S>> decodeOptionalSection(const YAML::Node& node,
                                                               std::string_view name,
                                                               const Field<S> (&fields)[N]) {
  // Absent and empty differ: `update:` returns null and later gets the defaults, enabled, while
  // `update: {}` yields a zeroed section with enabled false.
  if (node.IsNull()) return std::shared_ptr<S>();
  auto section = std::make_shared<S>();
  zeroFields(*section, fields);
  auto ok = decodeSection(node, name, fields, *section);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return section;
}

// The YAML library keeps one of two equal keys without a word; a file that says a thing twice
// is refused instead, in every mapping. Aliases can make the document a cycle or an exponential
// tree, hence the bounds on depth and on nodes visited.
constexpr int kMaxDepth = 64;
// Counts visits, not distinct nodes: a node reached through ten aliases is charged ten times.
constexpr size_t kMaxNodesVisited = 100'000;

// Walks the tree depth first, sharing one budget by reference across the whole recursion. Scalar
// keys are compared by their text, so `1` and `"1"` in one mapping count as the same key.
[[nodiscard]] Result<void> checkUniqueKeys(const YAML::Node& node, int depth, size_t& budget) {
  if (depth > kMaxDepth) {
    return fail(fmt::format("line {}: nesting too deep", node.Mark().line + 1));
  }
  if (budget == 0) return fail("document too large (too many aliases?)");
  --budget;
  if (node.IsSequence()) {
    for (const auto& item : node) {
      auto ok = checkUniqueKeys(item, depth + 1, budget);
      if (!ok) return ok;
    }
  } else if (node.IsMap()) {
    std::unordered_map<std::string, int> seen;  // key -> its line
    for (auto it = node.begin(); it != node.end(); ++it) {
      YAML::Node key = it->first;
      YAML::Node value = it->second;
      if (key.IsScalar()) {
        int line = key.Mark().line + 1;
        auto [prev, inserted] = seen.emplace(key.Scalar(), line);
        if (!inserted) {
          return fail(fmt::format("line {}: mapping key \"{}\" already defined at line {}", line,
                                  key.Scalar(), prev->second));
        }
      }
      auto ok = checkUniqueKeys(value, depth + 1, budget);
      if (!ok) return ok;
    }
  }
  return {};
}

// Returns what the file says and no more: missing sections stay zero or null, and applyLoadRules
// supplies the fallbacks. The repeated-key check runs before decoding, so a section or field is
// decoded at most once.
[[nodiscard]] Result<Config> decodeConfig(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return fail(e.msg);
    return fail(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  size_t budget = kMaxNodesVisited;
  if (auto ok = checkUniqueKeys(root, 0, budget); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  Config config;
  zeroFields(config.server, kServerFields);
  zeroFields(config.ssh, kSshFields);
  zeroFields(config.auth, kAuthFields);
  zeroFields(config.log, kLogFields);
  zeroFields(config.terminal, kTerminalFields);
  config.web = nullptr;
  // Config{} already holds a default UpdateConfig; null lets applyLoadRules tell a missing section
  // from a present one.
  config.update = nullptr;
  if (root.IsNull()) return config;
  if (!root.IsMap()) {
    return fail(fmt::format("line {}: cannot read {} as the configuration", root.Mark().line + 1,
                            kindName(root)));
  }
  for (auto it = root.begin(); it != root.end(); ++it) {
    YAML::Node key = it->first;
    YAML::Node value = it->second;
    if (!key.IsScalar()) continue;
    std::string name = key.Scalar();
    // Starts as success, so unknown section names pass the check below, as do web and update,
    // which return their own errors.
    Result<void> ok;
    if (name == "server") {
      ok = decodeSection(value, name, kServerFields, config.server);
    } else if (name == "web") {
      auto web = decodeOptionalSection(value, name, kWebFields);
      if (!web) return std::unexpected(std::move(web.error()));
      config.web = std::move(*web);
    } else if (name == "ssh") {
      ok = decodeSection(value, name, kSshFields, config.ssh);
    } else if (name == "auth") {
      ok = decodeSection(value, name, kAuthFields, config.auth);
    } else if (name == "log") {
      ok = decodeSection(value, name, kLogFields, config.log);
    } else if (name == "update") {
      auto update = decodeOptionalSection(value, name, kUpdateFields);
      if (!update) return std::unexpected(std::move(update.error()));
      config.update = std::move(*update);
    } else if (name == "terminal") {
      ok = decodeSection(value, name, kTerminalFields, config.terminal);
    }
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return config;
}

void applyLoadRules(Config& config) {
  // With web_port missing and a legacy web.port of 8080, webPort becomes 8080; a non-zero web_port
  // wins. The copy matters because saving drops the web section.
  if (config.server.webPort == 0 && config.web && config.web->port != 0) {
    config.server.webPort = config.web->port;
  }
  if (!config.update) {
    config.update = std::make_shared<UpdateConfig>();  // its defaults, enabled
  } else {
    if (config.update->checkUrl.empty()) config.update->checkUrl = kDefaultUpdateCheckUrl;
    if (config.update->downloadUrl.empty()) config.update->downloadUrl = kDefaultUpdateDownloadUrl;
    if (config.update->timeout == 0) config.update->timeout = kDefaultUpdateTimeout;
  }
  // Must come before the environment override: copied afterwards, fileSecretKey would hold the
  // environment's secret and Save would write it to the file.
  config.auth.fileSecretKey = config.auth.secretKey;
  config.auth.fileApiToken = config.auth.apiToken;
  if (const char* secret = std::getenv(kSecretKeyEnv); secret && *secret) {
    config.auth.secretKey = secret;
  }
}

// ---- Encoding.

bool needsQuotes(std::string_view s) {
  // Tells whether plain text would read back as something else. parseBool and parseReal are tested
  // for having a value, not for what it is: "no" and "0" need quotes as much as "yes" and "1".
  if (s.empty() || isNullWord(s) || parseBool(s) || parseReal(s)) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  // In first place these can start other YAML constructs, such as sequences, aliases, comments or
  // quoted text. A few values that could stay plain, like "-x", are quoted too, which does not
  // change their text.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return true;
  }
  // Within plain text ": " would start a mapping value and " #" a comment. "a:b" and "a#b" stay
  // plain, and so do the default update addresses.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls (U+0080..U+009F, U+0085 is a line break), U+2028, U+2029 and U+FEFF.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
    if (s.substr(i, 3) == "\xe2\x80\xa8" || s.substr(i, 3) == "\xe2\x80\xa9" ||
        s.substr(i, 3) == "\xef\xbb\xbf") {
      return true;
    }
  }
  return false;
}

// Expects valid UTF-8, which encodeValue has checked. Characters that need no escape are copied
// byte by byte, so other multi-byte text passes through unchanged.
std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Resumes the for loop and skips the tests after the switch; the default case's break
        // leaves only the switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      // U+0080 to U+009F are encoded as 0xC2 followed by a byte equal to the code point, so that
      // byte is printed: 0xC2 0x85 becomes \x85. The ++i consumes it.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[++i]));
    } else if (s.substr(i, 3) == "\xe2\x80\xa8") {
      // Together with the loop's own ++i this steps over all three bytes.
      out += "\\u2028", i += 2;
    } else if (s.substr(i, 3) == "\xe2\x80\xa9") {
      out += "\\u2029", i += 2;
    } else if (s.substr(i, 3) == "\xef\xbb\xbf") {
      out += "\\ufeff", i += 2;
    } else {
      out += char(c);
    }
  }
  out += '"';
  return out;
}

// Of the encodeValue overloads only this one can fail. The reader refuses invalid UTF-8, so a file
// written with it could not be loaded again.
[[nodiscard]] Result<std::string> encodeValue(const std::string& v, std::string_view path) {
  if (!validUtf8(v)) return fail(fmt::format("{}: text is not valid UTF-8", path));
  return needsQuotes(v) ? doubleQuoted(v) : v;
}
[[nodiscard]] Result<std::string> encodeValue(int v, std::string_view) {
  return fmt::format("{}", v);
}
[[nodiscard]] Result<std::string> encodeValue(bool v, std::string_view) {
  return std::string(v ? "true" : "false");
}
[[nodiscard]] Result<std::string> encodeValue(const std::optional<bool>& v, std::string_view path) {
  if (!v) return std::string("null");
  return encodeValue(*v, path);
}
[[nodiscard]] Result<std::string> encodeValue(double v, std::string_view) {
  // The formatter's own "nan" and "inf" would be refused by parseReal, which wants the leading
  // dot.
  if (std::isnan(v)) return std::string(".nan");
  if (std::isinf(v)) return std::string(v < 0 ? "-.inf" : ".inf");
  return fmt::format("{}", v);  // shortest text that reads back as the same double
}

// Appends to `out` as it goes, so after a failure the text is incomplete and must be discarded, as
// encodeConfig does. The path, such as "auth.secret_key", serves the error message.
template <class S, size_t N>
[[nodiscard]] Result<void> encodeSection(std::string& out, std::string_view name, const S& section,
                                         const Field<S> (&fields)[N]) {
  out += name;
  out += ":\n";
  for (const auto& f : fields) {
    bool zero = std::visit(
        [&](auto member) {
          // The section is const, so the member's type must lose its const and reference before a
          // zero value can be made. For an optional, zero means unset, not false.
          return section.*member == std::remove_cvref_t<decltype(section.*member)>{};
        },
        f.member);
    if (f.omitWhenZero && zero) continue;
    std::string path = fmt::format("{}.{}", name, f.key);
    auto text =
        std::visit([&](auto member) { return encodeValue(section.*member, path); }, f.member);
    if (!text) return std::unexpected(std::move(text.error()));
    out += fmt::format("{}{}: {}\n", kIndent, f.key, *text);
  }
  return {};
}

[[nodiscard]] Result<std::string> encodeConfig(const Config& config) {
  // The stored secret and token, not the ones in use (see AuthConfig).
  AuthConfig auth = config.auth;
  auth.secretKey = config.auth.fileSecretKey;
  auth.apiToken = config.auth.fileApiToken;

  std::string out;
  // Later steps test ok first, so the first failure skips the rest and is the one reported.
  Result<void> ok = encodeSection(out, "server", config.server, kServerFields);
  if (ok && config.web) ok = encodeSection(out, "web", *config.web, kWebFields);
  if (ok) ok = encodeSection(out, "ssh", config.ssh, kSshFields);
  if (ok) ok = encodeSection(out, "auth", auth, kAuthFields);
  if (ok) ok = encodeSection(out, "log", config.log, kLogFields);
  if (ok) {
    if (config.update) {
      ok = encodeSection(out, "update", *config.update, kUpdateFields);
    } else {
      // On the next load null counts as an absent section, so update comes back with its defaults,
      // enabled.
      out += "update: null\n";
    }
  }
  if (ok) ok = encodeSection(out, "terminal", config.terminal, kTerminalFields);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// ---- Files.

}  // namespace


Result<Config> Load(const fs::path& path) {
  auto text = readWholeFile(path);
  if (!text) return std::unexpected(std::move(text.error()).wrap("读取配置文件失败: "));
  Result<Config> config;
  try {
    config = decodeConfig(*text);
  } catch (const std::exception& e) {  // the YAML library throws from unexpected places
    config = fail(e.what());
  }
  if (!config) return std::unexpected(std::move(config.error()).wrap("解析配置文件失败: "));
  applyLoadRules(*config);
  return config;
}

// Resets web in the caller's object even if encoding then fails. After a Load the legacy port is
// not lost, since applyLoadRules has copied it to server.webPort where that was zero.
Result<std::string> Encode(Config& config) {
  config.web.reset();
  auto text = encodeConfig(config);
  if (!text) return std::unexpected(std::move(text.error()).wrap("序列化配置文件失败: "));
  return text;
}

// Touches no Config, so the settings may change while the file is written. The text is not checked
// here; it should come from Encode.
Result<void> WriteEncoded(const fs::path& path, std::string_view text) {
  auto written = replaceFileAtomically(path, text, fs::perms(0600));
  if (!written) return std::unexpected(std::move(written.error()).wrap("写入配置文件失败: "));
  return {};
}

// Encoding finishes before the file is touched, so invalid UTF-8 leaves the old file as it was.
// Both errors already carry their prefix.
Result<void> Save(const fs::path& path, Config& config) {
  auto text = Encode(config);
  if (!text) return std::unexpected(std::move(text.error()));
  return WriteEncoded(path, *text);
}

}  // namespace keldaro::config
