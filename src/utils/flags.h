#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace keldaro::utils {

// An integer as flags read it: an optional sign, then decimal digits, or a 0x, 0o or 0b prefix,
// or a leading 0 for octal; '_' may separate digits ("1_000", "0x_ff"). Fails with "parse error"
// or, beyond int64, "value out of range" (the texts flag errors end with).
[[nodiscard]] Result<int64_t> parseInteger(std::string_view text);

// "1 t T TRUE true True" or "0 f F FALSE false False"; anything else fails with "parse error".
[[nodiscard]] Result<bool> parseBoolean(std::string_view text);

// What a successful FlagSet::parse() leaves for the program.
struct ParsedArgs {
  // True iff -h or -help was given without a flag of that name: print the usage, exit 0.
  // The flags then keep the values they had before parse().
  bool helpRequested = false;
  // The arguments after the flags: from the first one that is not a flag, or after "--".
  std::vector<std::string> positional;
};

// How a program ends instead of running: what it writes to standard error, and its exit status.
struct FlagsExit {
  std::string text;
  int status = 0;
};

// Command-line flags read as Go's flag package reads them, so scripts written for it keep
// working: "-name" or "--name"; "-name=value"; "-name value" for all but booleans (a boolean
// alone means true and takes a value only after '='). Parsing stops at the first argument that
// does not start with '-', at "-" itself, or after "--"; a flag given twice keeps the last value.
//
// The values live in the FlagSet: add*() returns a reference to one, valid as long as the set,
// holding the default until a parse() that sets it succeeds. Not for use from two threads at once.
//
// Example:
//   utils::FlagSet flags("Keldaro");
//   const auto& config = flags.addString("config", "config.yaml", "配置文件路径");
//   const auto& port = flags.addInt("port", 0, "服务器端口", 0, 65535);
//   auto parsed = flags.parse(argc - 1, argv + 1);
//   if (auto exit = flags.exitFor(parsed)) {
//     std::fwrite(exit->text.data(), 1, exit->text.size(), stderr);
//     return exit->status;
//   }
//   run(config, port, parsed->positional);
class FlagSet {
 public:
  // `programName` heads the usage text: "Usage of <programName>:"; "" gives "Usage:".
  explicit FlagSet(std::string programName);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Defines a flag. A word in back quotes in `usage` names the flag's value in the usage text
  // ("listen on `addr`" lists "-listen addr"); otherwise it is the type ("string", "int").
  // A name that is empty, starts with '-', contains '=' or is already defined, and an int
  // default outside [min, max], make every parse() fail with that fault: define flags in code
  // that always runs and a mistake shows on the first start.
  const std::string& addString(std::string name, std::string defaultValue, std::string usage);
  const bool& addBool(std::string name, bool defaultValue, std::string usage);
  // A value outside [min, max] is rejected with "value out of range".
  const int64_t& addInt(std::string name, int64_t defaultValue, std::string usage,
                        int64_t min = std::numeric_limits<int64_t>::min(),
                        int64_t max = std::numeric_limits<int64_t>::max());

  // Reads the flags at the front of `args` (the program name not included). On failure no flag
  // changes and the error's message is the line to show, such as
  // "flag provided but not defined: -nosuch" (kind InvalidArgument).
  [[nodiscard]] Result<ParsedArgs> parse(std::span<const std::string> args);
  [[nodiscard]] Result<ParsedArgs> parse(std::span<const std::string_view> args);
  // REQUIRES: argv[0..argc) are C strings.
  [[nodiscard]] Result<ParsedArgs> parse(int argc, const char* const* argv);

  // True iff a successful parse() set the flag `name` (even to its default).
  bool wasSet(std::string_view name) const;

  // "Usage of <programName>:\n" followed by flagDefaults().
  std::string usage() const;
  // One entry per flag, sorted by name: "  -port int\n    \t服务器端口 (default 8080)\n"; a
  // one-letter boolean keeps its usage on its line: "  -v\t详细输出\n".
  std::string flagDefaults() const;

  // Go's convention for a finished parse(): nothing when the program should run; for a help
  // request the usage with status 0; for an error its line, a newline and the usage with status
  // 2. Both texts belong on standard error.
  std::optional<FlagsExit> exitFor(const Result<ParsedArgs>& parsed) const;

 private:
  struct Flag;

  Flag& define(std::string name, std::string usage);

  std::string programName_;
  std::vector<std::unique_ptr<Flag>> flags_;  // every flag defined; owns what add*() returned
  std::map<std::string, Flag*, std::less<>> byName_;  // the valid ones, in usage order
  std::optional<std::string> definitionError_;  // the first fault of a definition
};

}  // namespace keldaro::utils
