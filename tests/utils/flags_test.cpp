/*
 * Checks a command-line parser that follows the conventions of Go's flag package. Defining a flag
 * returns a reference that a successful parse updates, and exitFor turns a parse result into a
 * status and text when the program should stop. Most parsing tests build a fresh ProgramFlags for
 * each case, so no value carries over, then compare the referenced values, the positional
 * arguments or the error text. Expectations come from reference tables or are written out in
 * place. The closing tests call the integer and boolean parsers directly.
 */
#include "utils/flags.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace keldaro::utils {
namespace {

using Args = std::vector<std::string>;

// The main program's flags, defined out of order so that the usage has to sort them.
struct ProgramFlags {
  // The upper limit is a parameter so that the reference table test can lift it; 65535 is the
  // highest TCP port number.
  explicit ProgramFlags(int64_t portMax = 65535)
      : port(set.addInt("port", 0, "服务器端口", 0, portMax)) {}

  // Must stay the first member: members are initialised in declaration order, and each reference
  // below is bound by a call on this set.
  FlagSet set{"Keldaro"};
  const int64_t& port;
  const bool& headless = set.addBool("headless", false, "无头模式，不启动 GUI 窗口");
  const std::string& config = set.addString("config", "config.yaml", "配置文件路径");
  const bool& debug = set.addBool("debug", false, "开启调试模式");
};

std::string errorOf(const Result<ParsedArgs>& parsed) {
  // The placeholder turns an unexpected success into a readable mismatch, without asking a
  // successful result for its error.
  return parsed ? "(no error)" : parsed.error().message();
}

TEST(FlagSet, UsageMatchesReferenceText) {
  ProgramFlags flags;
  EXPECT_EQ(flags.set.usage(), test::vectors("flag_usage").get<std::string>());
}

// The reference parser has no range rule, so its table expects "-port 70000" to pass.
TEST(FlagSet, ErrorsMatchReferenceTable) {
  const auto& table = test::vectors("flag_errors");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    ProgramFlags flags(std::numeric_limits<int64_t>::max());
    Args args = c["in"];
    std::string expected = c["out"];
    auto parsed = flags.set.parse(args);
    // An empty "out" in the table means that the arguments must be accepted.
    if (expected.empty()) {
      EXPECT_TRUE(parsed) << c["in"] << ": " << errorOf(parsed);
    } else {
      EXPECT_EQ(errorOf(parsed), expected) << c["in"];
      // An unexpected success was already reported by the comparison above and has no error whose
      // kind could be checked.
      if (!parsed) {
        EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidArgument);
      }
    }
  }
}

// The port limit applies after the base is resolved: 0x10000 is 65536, one past 65535. A number
// too big for int64_t gives the same range text. Messages about a flag name it with one dash
// however it was typed, so "--nosuch=1" is reported as -nosuch, while a syntax error repeats the
// argument as given. The byte 0xff in a value is shown as the four characters \xff, which is why
// the expected texts are raw strings.
TEST(FlagSet, ReportsEachKindOfBadArgument) {
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"-port", "70000"}, R"(invalid value "70000" for flag -port: value out of range)"},
      {{"-port=-1"}, R"(invalid value "-1" for flag -port: value out of range)"},
      {{"-port=0x10000"}, R"(invalid value "0x10000" for flag -port: value out of range)"},
      {{"-port=99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
      {{"-port", "0x"}, R"(invalid value "0x" for flag -port: parse error)"},
      {{"-port="}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port=\xff"}, R"(invalid value "\xff" for flag -port: parse error)"},
      {{"-debug="}, R"(invalid boolean value "" for -debug: parse error)"},
      {{"--debug=on"}, R"(invalid boolean value "on" for -debug: parse error)"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-debug", "-port", "1", "-nosuch", "-config", "x"},
       "flag provided but not defined: -nosuch"},
  };
  for (const auto& c : cases) {
    ProgramFlags flags;
    EXPECT_EQ(errorOf(flags.set.parse(c.args)), c.error) << testing::PrintToString(c.args);
  }
}

// Parsing stops at the first argument that is not a flag, and a lone "-" counts as one of those.
// The first "--" ends the flags and is dropped, so two of them leave one positional "--". When a
// flag is repeated the last value wins: "-port 1 -port=2" gives 2. Integers follow their prefix,
// so "0x1F" is 31, "0o17" is 15 and "010" is octal 8.
TEST(FlagSet, ParsesFlagsUpToPositionalArguments) {
  struct Case {
    Args args;
    // These defaults equal the ones in ProgramFlags, so a case names only what its arguments
    // change, and the checks also show that the other flags were left alone.
    std::string config = "config.yaml";
    bool debug = false;
    bool headless = false;
    int64_t port = 0;
    Args positional = {};
  } cases[] = {
      {.args = {}},
      {.args = {"-config=a.yaml", "-debug", "-port", "8080"},
       .config = "a.yaml",
       .debug = true,
       .port = 8080},
      {.args = {"--config", "a.yaml", "--headless", "--port=8080"},
       .config = "a.yaml",
       .headless = true,
       .port = 8080},
      {.args = {"-port", "1", "-port=2"}, .port = 2},
      {.args = {"-debug", "-debug=false"}, .debug = false},
      {.args = {"-debug=T", "-headless=0"}, .debug = true},
      // A boolean takes a value only after '=': "false" is the first positional argument.
      {.args = {"-debug", "false", "-port=1"}, .debug = true, .positional = {"false", "-port=1"}},
      // A non-boolean takes the next argument whatever it looks like.
      {.args = {"-config", "-debug"}, .config = "-debug"},
      {.args = {"-config=", "-headless"}, .config = "", .headless = true},
      {.args = {"-config=a=b"}, .config = "a=b"},
      {.args = {"-debug", "--", "-port", "1"}, .debug = true, .positional = {"-port", "1"}},
      {.args = {"--", "--"}, .positional = {"--"}},
      {.args = {"run", "-debug"}, .positional = {"run", "-debug"}},
      {.args = {"-", "-debug"}, .positional = {"-", "-debug"}},
      {.args = {"", "-debug"}, .positional = {"", "-debug"}},
      {.args = {"x", "-h"}, .positional = {"x", "-h"}},
      {.args = {"-port=0x1F"}, .port = 31},
      {.args = {"-port", "0o17"}, .port = 15},
      {.args = {"-port", "010"}, .port = 8},
      {.args = {"-port=1_000"}, .port = 1000},
      {.args = {"-port=65535"}, .port = 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramFlags flags;
    auto parsed = flags.set.parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // A help request is a successful parse as well, so the assertion above does not rule it out.
    EXPECT_FALSE(parsed->helpRequested);
    EXPECT_EQ(flags.config, c.config);
    EXPECT_EQ(flags.debug, c.debug);
    EXPECT_EQ(flags.headless, c.headless);
    EXPECT_EQ(flags.port, c.port);
    EXPECT_EQ(parsed->positional, c.positional);
  }
}

TEST(FlagSet, ReadsArgvAfterTheProgramName) {
  ProgramFlags flags;
  const char* argv[] = {"Keldaro", "-port", "9", "serve"};
  // The caller skips the program name: the pointer moves by one and the count is 3, not 4.
  // Otherwise "Keldaro" would be the first positional argument and "-port" would never be read as
  // a flag.
  auto parsed = flags.set.parse(3, argv + 1);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(flags.port, 9);
  EXPECT_EQ(parsed->positional, Args{"serve"});
}

TEST(FlagSet, WasSetTellsGivenFlagsFromDefaults) {
  ProgramFlags flags;
  ASSERT_TRUE(flags.set.parse(Args{"-port=0", "-debug"}));
  EXPECT_TRUE(flags.set.wasSet("port"));  // given, though equal to the default
  EXPECT_TRUE(flags.set.wasSet("debug"));
  EXPECT_FALSE(flags.set.wasSet("config"));
  // Asking about a name that was never defined is answered with false, not with an error.
  EXPECT_FALSE(flags.set.wasSet("nosuch"));
}

TEST(FlagSet, FailedParseChangesNoFlag) {
  ProgramFlags flags;
  // The first three arguments are valid, but values are applied only once the whole list has been
  // accepted. The unknown flag at the end therefore leaves port at 0, and wasSet does not count it
  // as given.
  auto parsed = flags.set.parse(Args{"-port=5", "-config=x", "-debug", "-nosuch"});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(flags.port, 0);
  EXPECT_EQ(flags.config, "config.yaml");
  EXPECT_FALSE(flags.debug);
  EXPECT_FALSE(flags.set.wasSet("port"));
}

TEST(FlagSet, HelpFlagsRequestHelpWhenNotDefined) {
  // A value after the name does not matter, as "-h=1" shows. Help ends the parse at once: in the
  // last list the unknown "-nosuch" behind it is never reported.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--h"}, Args{"--help"}, Args{"-h=1"},
                           Args{"-debug", "-help", "-nosuch"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProgramFlags flags;
    auto parsed = flags.set.parse(args);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(parsed->helpRequested);
    EXPECT_FALSE(flags.debug);  // nothing is applied: the program is about to exit
    // Help counts as a normal end, so the status is 0 and the text is the usage alone, with no
    // error line before it.
    auto exit = flags.set.exitFor(parsed);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->text, flags.set.usage());
  }
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("updater");
  const bool& help = set.addBool("help", false, "帮助");
  auto parsed = set.parse(Args{"--help"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Once the program defines "help", that name no longer triggers the built-in request; the
  // argument sets the program's own flag instead.
  EXPECT_FALSE(parsed->helpRequested);
  EXPECT_TRUE(help);
  // -h is still free, so it asks for help.
  auto shortForm = set.parse(Args{"-h"});
  ASSERT_TRUE(shortForm) << shortForm.error().message();
  EXPECT_TRUE(shortForm->helpRequested);
}

TEST(FlagSet, ExitForFollowsGoConvention) {
  ProgramFlags flags;
  // An empty result means that the program should carry on; positional arguments are no reason to
  // stop.
  EXPECT_FALSE(flags.set.exitFor(flags.set.parse(Args{"-debug", "x"})));

  auto exit = flags.set.exitFor(flags.set.parse(Args{"-nosuch"}));
  ASSERT_TRUE(exit);
  // Bad arguments end with 2, unlike the 0 of a help request, and the error comes before the
  // usage.
  EXPECT_EQ(exit->status, 2);
  EXPECT_EQ(exit->text, "flag provided but not defined: -nosuch\n" + flags.set.usage());
}

// The text shares the flag's line only if the part before it is at most four bytes long. "  -v" is
// four; "  -é" is five because that letter takes two bytes in UTF-8, so its text moves to the next
// line. A value name also makes the part too long, as in "  -o string".
TEST(FlagSet, FormatsEachUsageEntryLikeGo) {
  struct Case {
    const char* name;
    std::function<void(FlagSet&)> define;
    // A pair of back quotes in the description names the value: addr replaces the type name beside
    // the flag, and the text keeps the word without its quotes. A single back quote is left as it
    // is, and the type name stays.
    std::string entry;
  } cases[] = {
      {"one-letter boolean on one line", [](FlagSet& s) { s.addBool("v", false, "详细输出"); },
       "  -v\t详细输出\n"},
      {"one-letter string on two lines", [](FlagSet& s) { s.addString("o", "", "output"); },
       "  -o string\n    \toutput\n"},
      {"one non-ASCII letter counts bytes", [](FlagSet& s) { s.addBool("é", false, "x"); },
       "  -é\n    \tx\n"},
      {"back-quoted value name",
       [](FlagSet& s) { s.addString("listen", "", "listen on `addr` only"); },
       "  -listen addr\n    \tlisten on addr only\n"},
      {"back-quoted name on a boolean", [](FlagSet& s) { s.addBool("x", false, "use `mode`"); },
       "  -x mode\n    \tuse mode\n"},
      {"lone back quote is text", [](FlagSet& s) { s.addInt("n", 0, "a ` b"); },
       "  -n int\n    \ta ` b\n"},
      {"usage lines indented", [](FlagSet& s) { s.addBool("multi", false, "one\ntwo"); },
       "  -multi\n    \tone\n    \ttwo\n"},
      {"string default quoted", [](FlagSet& s) { s.addString("s", "a\"b\n", "u"); },
       "  -s string\n    \tu (default \"a\\\"b\\n\")\n"},
      {"negative int default", [](FlagSet& s) { s.addInt("n", -3, "u"); },
       "  -n int\n    \tu (default -3)\n"},
      {"true boolean default", [](FlagSet& s) { s.addBool("b", true, "u"); },
       "  -b\tu (default true)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagSet set("p");
    c.define(set);
    // The entry alone, without the heading that usage puts first. Defaults of false or 0 are not
    // mentioned in it, while true and -3 are.
    EXPECT_EQ(set.flagDefaults(), c.entry);
  }
}

TEST(FlagSet, UsageWithoutProgramName) {
  FlagSet set("");
  set.addBool("v", false, "u");
  EXPECT_EQ(set.usage(), "Usage:\n  -v\tu\n");
}

// Mistakes in definitions surface on the first parse instead of being silently dropped.
TEST(FlagSet, BadDefinitionFailsEveryParse) {
  struct Case {
    const char* name;
    std::function<void(FlagSet&)> define;
    std::string error;
  } cases[] = {
      {"redefined", [](FlagSet& s) { s.addString("port", "", "again"); }, "flag redefined: port"},
      {"leading dash", [](FlagSet& s) { s.addBool("-x", false, ""); },
       R"(flag "-x" begins with -)"},
      {"equals sign", [](FlagSet& s) { s.addBool("a=b", false, ""); }, R"(flag "a=b" contains =)"},
      {"empty name", [](FlagSet& s) { s.addBool("", false, ""); }, "flag name is empty"},
      {"default out of range", [](FlagSet& s) { s.addInt("n", 10, "", 0, 5); },
       "default 10 of flag -n is outside 0..5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagSet set("p");
    // Defined before the faulty flag so that the "redefined" case has a name to collide with.
    const int64_t& port = set.addInt("port", 1, "端口");
    c.define(set);
    // The argument list is empty, so the error can only come from the definition.
    EXPECT_EQ(errorOf(set.parse(Args{})), c.error);
    // The reference from the sound definition stays usable and still holds its default after the
    // failed parse.
    EXPECT_EQ(port, 1);
    // The first definition keeps its place in the usage; the faulty one is not listed.
    EXPECT_EQ(set.flagDefaults().find("again"), std::string::npos);
  }
}

// In the reference tables' form: "42", or "err:" and the reason Go's strconv gives. The value
// Go returns beside an error is not kept (flags never use it), so the tables' is dropped.
std::string integerOutcome(std::string_view text) {
  auto parsed = parseInteger(text);
  if (parsed) return std::to_string(*parsed);
  const std::string& message = parsed.error().message();
  // Only the syntax error is worded differently here, "parse error" as Go's flag package has it;
  // the range message already matches and just gets the prefix.
  return message == "parse error" ? "err:invalid syntax" : "err:" + message;
}

TEST(ParseInteger, MatchesReferenceTable) {
  const auto& table = test::vectors("integer_parse");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    std::string in = c["in"];
    // This column takes the base from the prefix; the parseDecimal test reads the base10 column of
    // the same table.
    std::string expected = c["base0"];
    // Cuts off the value before the reason: "9223372036854775807 err:value out of range" becomes
    // "err:value out of range".
    if (auto err = expected.find("err:"); err != std::string::npos) expected.erase(0, err);
    EXPECT_EQ(integerOutcome(in), expected) << "in: " << in;
  }
}

// An underscore may stand only between two digits or right after a prefix. A leading 0 means
// octal, so "08" fails on its 8. The negative side reaches one further: -0x8000000000000000 is the
// lowest int64_t, while the same digits without the sign are 2^63 and out of range. Digits are
// judged from left to right, so the overflow in the last case wins over the "x" behind it;
// parseDecimal calls that same text a syntax error.
TEST(ParseInteger, FollowsGoRulesForPrefixesAndUnderscores) {
  struct Case {
    const char* in;
    const char* outcome;
  } cases[] = {
      {"0X1F", "31"},
      {"0B11", "3"},
      {"0O17", "15"},
      {"-0x10", "-16"},
      {"0x", "err:invalid syntax"},  // too short for a prefix: octal "x"
      {"0b", "err:invalid syntax"},
      {"0b2", "err:invalid syntax"},
      {"08", "err:invalid syntax"},
      {"0x1g", "err:invalid syntax"},
      {"1e3", "err:invalid syntax"},
      {"-", "err:invalid syntax"},
      {"+-1", "err:invalid syntax"},
      {"0x_1f", "31"},  // the prefix counts as a digit
      {"0_7", "7"},
      {"1_000_000", "1000000"},
      {"_1", "err:invalid syntax"},
      {"1_", "err:invalid syntax"},
      {"1__0", "err:invalid syntax"},
      {"0x1f_", "err:invalid syntax"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-0x8000000000000000", "-9223372036854775808"},
      {"0x8000000000000000", "err:value out of range"},
      {"0b1000000000000000000000000000000000000000000000000000000000000000",  // 2^63
       "err:value out of range"},
      {"18446744073709551616", "err:value out of range"},  // past uint64 too
      {"99999999999999999999x", "err:value out of range"},  // overflow seen before the 'x'
  };
  for (const auto& c : cases) EXPECT_EQ(integerOutcome(c.in), c.outcome) << "in: " << c.in;
}

TEST(ParseBoolean, MatchesReferenceTable) {
  const auto& table = test::vectors("bool_parse");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    std::string in = c["in"];
    std::string expected = c["out"];
    auto parsed = parseBoolean(in);
    // The table tells failures only as "err", so the message is checked separately below.
    std::string outcome = parsed ? (*parsed ? "true" : "false") : "err";
    EXPECT_EQ(outcome, expected) << "in: " << in;
    if (!parsed) {
      EXPECT_EQ(parsed.error().message(), "parse error");
    }
  }
}

}  // namespace
}  // namespace keldaro::utils
