/*
 * Checks how bindJson decodes the first JSON value of a text or stream into C++ data, guided for
 * structs by JsonFields lists that tie keys to members. A nested struct's list is handed to
 * field() in the outer list, so one call descends through objects, arrays, maps and optionals. The
 * tests pin the order of failure: syntax of the whole first value, then wrong types in body order,
 * then Required and Present rules in list order. errorOf turns a result into text, so success and
 * exact messages share one comparison.
 */
#include "http/json_binding.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace keldaro::http {
namespace {

struct Server {
  std::string host;
  int port = 0;
};
// Carries no rules, so a Server with either key missing still binds, as {"host":"s1"} does in the
// first test. It stands before kEverythingFields because that list's initialiser uses it.
const auto kServerFields = JsonFields<Server>{
    field("host", &Server::host),
    field("port", &Server::port),
};

// One field of every supported type, no rules.
struct Everything {
  std::string name;
  bool flag = false;
  int count = 0;
  std::int64_t big = 0;
  std::uint16_t port = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double ratio = 0;
  float f32 = 0;
  std::vector<std::string> tags;
  std::vector<int> ints;
  std::vector<std::int64_t> longs;
  std::map<std::string, std::string> labels;
  std::optional<int> maybe;
  std::optional<std::string> note;
  // Keeps its keys sorted, since nlohmann::json stores objects in a std::map; the value may be of
  // any JSON type.
  nlohmann::json raw;
  // Keeps keys in the order of the body, which is the difference from raw that the first test
  // checks by dumping both.
  nlohmann::ordered_json rawOrdered;
  Server server;
  std::vector<Server> servers;
  std::optional<Server> backup;
};
// The last three entries pass kServerFields because a struct member needs a list of its own; the
// scalars, containers and raw JSON do without one. Error paths use the names given here, so a body
// key NAME that folds to name is still reported as name.
const auto kEverythingFields = JsonFields<Everything>{
    field("name", &Everything::name),
    field("flag", &Everything::flag),
    field("count", &Everything::count),
    field("big", &Everything::big),
    field("port", &Everything::port),
    field("u32", &Everything::u32),
    field("u64", &Everything::u64),
    field("ratio", &Everything::ratio),
    field("f32", &Everything::f32),
    field("tags", &Everything::tags),
    field("ints", &Everything::ints),
    field("longs", &Everything::longs),
    field("labels", &Everything::labels),
    field("maybe", &Everything::maybe),
    field("note", &Everything::note),
    field("raw", &Everything::raw),
    field("rawOrdered", &Everything::rawOrdered),
    field("server", &Everything::server, kServerFields),
    field("servers", &Everything::servers, kServerFields),
    field("backup", &Everything::backup, kServerFields),
};

// Gives an empty string on success, so comparing with "" asserts that the bind worked and prints
// the message when it did not.
std::string errorOf(const Result<void>& r) { return r ? "" : r.error().message(); }

// Puts several integers at the edges of their types: the lowest int64, and the highest uint16,
// uint32 and uint64. A decoder that went through double would fail here, since a double has 53
// bits of precision and cannot hold 9007199254740993, which is 2 to the 53rd plus 1.
TEST(JsonBinding, DecodesEveryFieldType) {
  Everything e;
  auto r = bindJson(R"({
      "name": "web", "flag": true, "count": -3, "big": -9223372036854775808,
      "port": 65535, "u32": 4294967295, "u64": 18446744073709551615,
      "ratio": 0.25, "f32": 1.5, "tags": ["a", "b"], "ints": [1, -2], "longs": [9007199254740993],
      "labels": {"env": "prod", "": "empty"}, "maybe": 0, "note": "n",
      "raw": {"b": [1.5, "x", null, true], "a": 18446744073709551615, "c": -5},
      "rawOrdered": {"z": 1, "a": 2},
      "server": {"host": "h", "port": 22},
      "servers": [{"host": "s1"}, {"host": "s2", "port": 2}],
      "backup": {"port": 9}
  })", e, kEverythingFields);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(e.name, "web");
  EXPECT_TRUE(e.flag);
  EXPECT_EQ(e.count, -3);
  EXPECT_EQ(e.big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(e.port, 65535);
  EXPECT_EQ(e.u32, 4294967295u);
  EXPECT_EQ(e.u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.ratio, 0.25);
  EXPECT_EQ(e.f32, 1.5f);
  EXPECT_EQ(e.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e.ints, (std::vector<int>{1, -2}));
  EXPECT_EQ(e.longs, (std::vector<std::int64_t>{9007199254740993}));  // not rounded through a double
  EXPECT_EQ(e.labels, (std::map<std::string, std::string>{{"env", "prod"}, {"", "empty"}}));
  EXPECT_EQ(e.maybe, 0);
  EXPECT_EQ(e.note, "n");
  EXPECT_EQ(e.raw.dump(), R"({"a":18446744073709551615,"b":[1.5,"x",null,true],"c":-5})");
  EXPECT_TRUE(e.raw["a"].is_number_unsigned());
  EXPECT_TRUE(e.raw["c"].is_number_integer());
  EXPECT_TRUE(e.raw["b"][0].is_number_float());
  EXPECT_EQ(e.rawOrdered.dump(), R"({"z":1,"a":2})");
  EXPECT_EQ(e.server.host, "h");
  EXPECT_EQ(e.server.port, 22);
  ASSERT_EQ(e.servers.size(), 2u);
  EXPECT_EQ(e.servers[0].host, "s1");
  EXPECT_EQ(e.servers[1].port, 2);
  ASSERT_TRUE(e.backup.has_value());
  EXPECT_EQ(e.backup->port, 9);
}

// lower and upper are bound to id and ID, keys that differ only in case, so a test can see which
// of two candidate fields a key was given to.
struct Keys {
  std::string host;
  std::string kind;
  std::string lower;
  std::string upper;
};
// The order is part of the test: id stands before ID, so a key such as Id, which matches neither
// exactly, goes to lower.
const auto kKeysFields = JsonFields<Keys>{
    field("host", &Keys::host),
    field("kind", &Keys::kind),
    field("id", &Keys::lower),
    field("ID", &Keys::upper),
};

TEST(JsonBinding, MatchesKeysToFields) {
  struct Case {
    const char* body;
    const char* host;
    const char* kind;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {R"({"host":"a"})", "a", "", "", ""},
      {R"({"HOST":"a"})", "a", "", "", ""},
      {R"({"hOsT":"a"})", "a", "", "", ""},
      {"{\"ho\xc5\xbft\":\"a\"}", "a", "", "", ""},  // U+017F folds to s
      {R"({"\u212aIND":"k"})", "", "k", "", ""},     // U+212A folds to K
      {R"({"h\u006fst":"a"})", "a", "", "", ""},    // keys are compared decoded
      {R"({"hosts":"a","hos":"b","":"c"})", "", "", "", ""},
      // An exact match beats a folded one; failing both, the first folded field in list order.
      {R"({"id":"x"})", "", "", "x", ""},
      {R"({"ID":"y"})", "", "", "", "y"},
      {R"({"Id":"z"})", "", "", "z", ""},
      // Keys apply in body order: of two naming one field, the last wins.
      {R"({"host":"a","host":"b"})", "b", "", "", ""},
      {R"({"host":"a","HOST":"b"})", "b", "", "", ""},
      {R"({"HOST":"a","host":"b"})", "b", "", "", ""},
      {R"({"host":"a","host":null})", "a", "", "", ""},
      // Only the first value is read.
      {R"({"host":"a"} trailing garbage {)", "a", "", "", ""},
      {R"({"host":"a"}{"host":"b"})", "a", "", "", ""},
      {" \t\r\n{\"host\" : \"a\" }", "a", "", "", ""},
  };
  for (const auto& c : cases) {
    Keys k;
    auto r = bindJson(c.body, k, kKeysFields);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(k.host, c.host) << c.body;
    EXPECT_EQ(k.kind, c.kind) << c.body;
    EXPECT_EQ(k.lower, c.lower) << c.body;
    EXPECT_EQ(k.upper, c.upper) << c.body;
  }
}

// Gives members a visible starting value so that kept and cleared differ. Null leaves scalars,
// strings and plain structs as they were, empties vectors, maps and optionals, and becomes a JSON
// null in a raw member.
TEST(JsonBinding, NullKeepsValuesAndEmptiesContainers) {
  Everything e;
  e.name = "keep";
  e.flag = true;
  e.count = 7;
  e.ratio = 2.5;
  e.server.host = "kept";
  e.tags = {"gone"};
  e.labels = {{"gone", "x"}};
  e.maybe = 3;
  e.raw = {1, 2};
  e.backup = Server{"gone", 1};
  auto r = bindJson(R"({"name":null,"flag":null,"count":null,"ratio":null,"server":null,
                        "tags":null,"labels":null,"maybe":null,"raw":null,"backup":null,
                        "servers":[null]})",
                    e, kEverythingFields);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(e.name, "keep");
  EXPECT_TRUE(e.flag);
  EXPECT_EQ(e.count, 7);
  EXPECT_EQ(e.ratio, 2.5);
  EXPECT_EQ(e.server.host, "kept");
  EXPECT_TRUE(e.tags.empty());
  EXPECT_TRUE(e.labels.empty());
  EXPECT_FALSE(e.maybe.has_value());
  EXPECT_TRUE(e.raw.is_null());
  EXPECT_FALSE(e.backup.has_value());
  ASSERT_EQ(e.servers.size(), 1u);  // a null element is a zero element
  EXPECT_EQ(e.servers[0].host, "");
}

// Contrasts two outcomes of binding over existing data: three old tags become one new tag, while
// server takes port 23 and keeps host h, because only keys in the body touch a struct's members.
// The repeated key k ends as w, so a map also takes the last duplicate.
TEST(JsonBinding, ContainersAreReplacedAndStructsMerged) {
  Everything e;
  e.tags = {"old1", "old2", "old3"};
  e.labels = {{"old", "x"}};
  e.server = {"h", 22};
  auto r = bindJson(R"({"tags":["new"],"labels":{"k":"v","k":"w"},"server":{"port":23}})", e, kEverythingFields);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(e.tags, std::vector<std::string>{"new"});
  EXPECT_EQ(e.labels, (std::map<std::string, std::string>{{"k", "w"}}));
  EXPECT_EQ(e.server.host, "h");
  EXPECT_EQ(e.server.port, 23);
}

TEST(JsonBinding, StringsDecodeEscapesAndRepairBadText) {
  struct Case {
    std::string body;  // the JSON string literal
    // A std::string because one expected value is a single NUL byte, which a C string would read
    // as empty.
    std::string out;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4E2D")", "\xc3\xa9\xe4\xb8\xad"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80\x7f\"", "\xf0\x9f\x98\x80\x7f"},
      // Unpaired surrogates become U+FFFD, and what follows is read on its own.
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      // Each byte that starts no valid UTF-8 sequence becomes U+FFFD.
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    Everything e;
    auto r = bindJson(R"({"name":)" + c.body + "}", e, kEverythingFields);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(e.name, c.out) << c.body;
  }
}

TEST(JsonBinding, NumbersConvertLikeTheirLiterals) {
  Everything e;
  // A signed field takes -0 as 0, while an unsigned one rejects it, as the case UnsignedMinusZero
  // below shows. The ratio sent as 1 shows that a double needs no decimal point.
  auto r = bindJson(R"({"count":-0,"ratio":1,"f32":0.1,"u64":0})", e, kEverythingFields);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(e.count, 0);
  EXPECT_EQ(e.ratio, 1.0);
  EXPECT_EQ(e.f32, 0.1f);

  // Too small for a double rounds to zero, keeping the sign; it is no error.
  ASSERT_TRUE(bindJson(R"({"ratio":-1e-400,"f32":1e-50})", e, kEverythingFields));
  // -0.0 equals 0.0 in a comparison, so this line cannot see the sign; the signbit check after it
  // does.
  EXPECT_EQ(e.ratio, 0.0);
  EXPECT_TRUE(std::signbit(e.ratio));
  // 1e-50 fits a double but lies below the smallest float, so the rounding to zero happens at
  // float precision.
  EXPECT_EQ(e.f32, 0.0f);
  // The exponent of -300 is within a double's range by itself; the zeros in the fraction push the
  // value below it. So range cannot be judged from the exponent alone.
  ASSERT_TRUE(bindJson(R"({"ratio":0.000000000000000000000000000000000000000001e-300})", e, kEverythingFields));
  EXPECT_EQ(e.ratio, 0.0);
  ASSERT_TRUE(bindJson(R"({"ratio":1.7976931348623157e308})", e, kEverythingFields));
  EXPECT_EQ(e.ratio, std::numeric_limits<double>::max());
}

struct ErrorCase {
  const char* name;
  std::string body;
  const char* error;
};

// Cases are named; the name is all a failure report needs.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class JsonBindingErrors : public testing::TestWithParam<ErrorCase> {};

// Compares the whole message, so a changed word, path or offset fails; a body that binds gives ""
// and fails too, since no row expects an empty error.
TEST_P(JsonBindingErrors, ReportsTheFirstErrorExactly) {
  Everything e;
  EXPECT_EQ(errorOf(bindJson(GetParam().body, e, kEverythingFields)), GetParam().error) << GetParam().body;
}

// Offsets are one-based: in {"a":} the closing brace is byte 6. When the body ends too early the
// offset is its length, 7 for {"a":"x. Nesting may reach 1000, so 1001 brackets fail at the last
// one. Number form is judged before range, hence -1.5 for port is "expected integer" and not out
// of range. The byte \xc3 outside a string is shown as the character U+00C3, whose UTF-8 bytes are
// c3 83.
const ErrorCase kErrorCases[] = {
    {"Empty", "", "empty request body"},
    {"OnlySpace", " \r\n\t ", "empty request body"},
    // Offsets count the bytes read up to and including the offending one.
    {"MissingValue", R"({"a":})", "malformed JSON at offset 6: invalid character '}' looking for beginning of value"},
    {"MissingColon", R"({"a" 1})", "malformed JSON at offset 6: invalid character '1' after object key"},
    {"MissingComma", R"({"a":1 "b":2})",
     "malformed JSON at offset 8: invalid character '\"' after object key:value pair"},
    {"ArrayMissingComma", "[1 2]", "malformed JSON at offset 4: invalid character '2' after array element"},
    {"TrailingCommaArray", "[1,]", "malformed JSON at offset 4: invalid character ']' looking for beginning of value"},
    {"TrailingCommaObject", R"({"a":1,})",
     "malformed JSON at offset 8: invalid character '}' looking for beginning of object key string"},
    {"LeadingComma", "{,}", "malformed JSON at offset 2: invalid character ',' looking for beginning of object key string"},
    {"SingleQuotes", "{'a':1}",
     "malformed JSON at offset 2: invalid character '\\'' looking for beginning of object key string"},
    {"BadLiteral", R"({"a":tru})", "malformed JSON at offset 9: invalid character '}' in literal true (expecting 'e')"},
    {"BadEscape", R"({"a":"\q"})", "malformed JSON at offset 8: invalid character 'q' in string escape code"},
    {"BadHexEscape", R"({"a":"\u12x4"})",
     "malformed JSON at offset 11: invalid character 'x' in \\u hexadecimal character escape"},
    {"ControlInString", "{\"a\":\"\x01\"}", "malformed JSON at offset 7: invalid character '\\x01' in string literal"},
    {"NewlineInString", "{\"a\":\"\n\"}", "malformed JSON at offset 7: invalid character '\\n' in string literal"},
    {"LoneMinus", R"({"a":-})", "malformed JSON at offset 7: invalid character '}' in numeric literal"},
    {"BareDecimalPoint", R"({"a":1.})",
     "malformed JSON at offset 8: invalid character '}' after decimal point in numeric literal"},
    {"BareExponent", R"({"a":1e+})", "malformed JSON at offset 9: invalid character '}' in exponent of numeric literal"},
    {"LeadingZero", R"({"a":01})", "malformed JSON at offset 7: invalid character '1' after object key:value pair"},
    {"Latin1Byte", "{\"a\":\xc3\xa9}", "malformed JSON at offset 6: invalid character '\xc3\x83' looking for beginning of value"},
    {"TruncatedString", R"({"a":"x)", "malformed JSON at offset 7: unexpected end of JSON input"},
    {"TruncatedObject", R"({"a":1 )", "malformed JSON at offset 7: unexpected end of JSON input"},
    {"TruncatedNumber", "-", "malformed JSON at offset 1: unexpected end of JSON input"},
    {"TooDeep", std::string(1001, '['), "malformed JSON at offset 1001: invalid character '[' exceeded max depth"},
    {"DeepButTruncated", std::string(1000, '['), "malformed JSON at offset 1000: unexpected end of JSON input"},
    // The whole first value is checked before anything is decoded.
    {"SyntaxBeatsType", R"({"name":1,})",
     "malformed JSON at offset 11: invalid character '}' looking for beginning of object key string"},

    {"StringGivenNumber", R"({"name":1})", "field \"name\": expected string, got number"},
    {"StringGivenBoolean", R"({"name":true})", "field \"name\": expected string, got boolean"},
    {"StringGivenArray", R"({"NAME":[]})", "field \"name\": expected string, got array"},
    {"StringGivenObject", R"({"name":{}})", "field \"name\": expected string, got object"},
    {"BoolGivenString", R"({"flag":"true"})", "field \"flag\": expected boolean, got string"},
    {"BoolGivenNumber", R"({"flag":1})", "field \"flag\": expected boolean, got number"},
    {"IntGivenString", R"({"count":"5"})", "field \"count\": expected number, got string"},
    {"IntGivenFraction", R"({"count":1.5})", "field \"count\": expected integer, got number"},
    {"IntGivenPointZero", R"({"count":2.0})", "field \"count\": expected integer, got number"},
    {"IntGivenExponent", R"({"count":1e2})", "field \"count\": expected integer, got number"},
    {"IntTooLarge", R"({"count":2147483648})", "field \"count\": number 2147483648 out of range"},
    {"IntTooSmall", R"({"count":-2147483649})", "field \"count\": number -2147483649 out of range"},
    {"Int64TooLarge", R"({"big":9223372036854775808})", "field \"big\": number 9223372036854775808 out of range"},
    {"Uint16TooLarge", R"({"port":70000})", "field \"port\": number 70000 out of range"},
    {"UnsignedNegative", R"({"u32":-1})", "field \"u32\": number -1 out of range"},
    {"UnsignedMinusZero", R"({"u64":-0})", "field \"u64\": number -0 out of range"},
    {"Uint64TooLarge", R"({"u64":18446744073709551616})", "field \"u64\": number 18446744073709551616 out of range"},
    {"UnsignedGivenFraction", R"({"port":-1.5})", "field \"port\": expected integer, got number"},
    {"DoubleGivenString", R"({"ratio":"1"})", "field \"ratio\": expected number, got string"},
    {"DoubleTooLarge", R"({"ratio":-1e400})", "field \"ratio\": number -1e400 out of range"},
    {"FloatTooLarge", R"({"f32":1e39})", "field \"f32\": number 1e39 out of range"},
    {"VectorGivenString", R"({"tags":"a"})", "field \"tags\": expected array, got string"},
    {"VectorElement", R"({"tags":["a",1]})", "field \"tags[1]\": expected string, got number"},
    {"IntVectorElement", R"({"ints":[1,2.5]})", "field \"ints[1]\": expected integer, got number"},
    {"MapGivenArray", R"({"labels":[]})", "field \"labels\": expected object, got array"},
    {"MapValue", R"({"labels":{"env":1}})", "field \"labels.env\": expected string, got number"},
    {"OptionalWrongType", R"({"maybe":"x"})", "field \"maybe\": expected number, got string"},
    {"StructGivenString", R"({"server":"x"})", "field \"server\": expected object, got string"},
    {"NestedField", R"({"server":{"port":"80"}})", "field \"server.port\": expected number, got string"},
    {"NestedVectorField", R"({"servers":[{"host":"a"},{"host":5}]})",
     "field \"servers[1].host\": expected string, got number"},
    {"NestedOptionalField", R"({"backup":{"host":[]}})", "field \"backup.host\": expected string, got array"},
    {"RawNumberTooLarge", R"({"raw":{"x":[1e400]}})", "field \"raw.x[0]\": number 1e400 out of range"},
    {"BodyIsArray", "[1]", "request body: expected object, got array"},
    {"BodyIsString", R"("x")", "request body: expected object, got string"},
    // Decoding stops at the first wrong type, in body order.
    {"FirstInBodyOrder", R"({"tags":1,"name":1})", "field \"tags\": expected array, got number"},
    {"EarlierDuplicate", R"({"count":"x","count":1})", "field \"count\": expected number, got string"},
};

// The case name becomes the end of the test's name, so it must be unique and made of letters,
// digits or underscores, as googletest demands.
INSTANTIATE_TEST_SUITE_P(JsonBinding, JsonBindingErrors, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The three bodies fail at different stages: no input, broken syntax, wrong type. The kind must
// not depend on the stage.
TEST(JsonBinding, ErrorsAreInvalidArgument) {
  Everything e;
  for (const char* body : {"", "{", R"({"name":1})"}) {
    auto r = bindJson(body, e, kEverythingFields);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << body;
  }
}

struct Rules {
  std::string s;
  int n = 0;
  double d = 0;
  bool b = false;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::optional<int> opt;
  int preset = 7;
};
const auto kRequiredFields = JsonFields<Rules>{
    field("s", &Rules::s, Required),       field("n", &Rules::n, Required),
    field("d", &Rules::d, Required),       field("b", &Rules::b, Required),
    field("list", &Rules::list, Required), field("map", &Rules::map, Required),
    field("opt", &Rules::opt, Required),   field("preset", &Rules::preset, Required),
};
const auto kPresentFields = JsonFields<Rules>{
    field("s", &Rules::s, Present),       field("n", &Rules::n, Present),
    field("d", &Rules::d, Present),       field("b", &Rules::b, Present),
    field("list", &Rules::list, Present), field("map", &Rules::map, Present),
    field("opt", &Rules::opt, Present),   field("preset", &Rules::preset, Present),
};

// Required wants a key whose value is neither null nor zero: "", 0, -0 and false fail, but an
// empty list or map passes, and so does an optional holding 0. Present wants only a key that is
// not null, so "" and 0 pass.
TEST(JsonBinding, RequiredAndPresentRules) {
  struct Case {
    const char* field;
    const char* value;  // nullptr: the key is left out
    bool requiredPasses;
    bool presentPasses;
  };
  const Case cases[] = {
      {"s", nullptr, false, false}, {"s", "null", false, false},  {"s", R"("")", false, true},
      {"s", R"("x")", true, true},  {"n", nullptr, false, false}, {"n", "0", false, true},
      {"n", "-1", true, true},      {"d", "0.0", false, true},    {"d", "-0", false, true},
      {"d", "0.5", true, true},     {"b", nullptr, false, false}, {"b", "false", false, true},
      {"b", "true", true, true},    {"list", nullptr, false, false}, {"list", "null", false, false},
      {"list", "[]", true, true},   {"list", R"([""])", true, true}, {"map", "{}", true, true},
      {"map", "null", false, false}, {"opt", "0", true, true},     {"opt", "null", false, false},
      // A default the struct starts with does not stand in for the key.
      {"preset", nullptr, false, false}, {"preset", "7", true, true},
  };
  // Values that satisfy both rules, so the one field a row changes is the only one that can fail.
  const std::map<std::string, std::string> good = {
      {"s", R"("x")"}, {"n", "1"},    {"d", "1"},   {"b", "true"},
      {"list", "[]"},  {"map", "{}"}, {"opt", "1"}, {"preset", "1"},
  };
  for (const auto& c : cases) {
    std::string body = "{";
    for (const auto& [name, value] : good) {
      // A nullptr turns into an empty v and the field is skipped. The JSON value "" is two quote
      // characters here, so it is not mistaken for a missing key.
      std::string v = name == c.field ? (c.value ? c.value : "") : value;
      if (v.empty()) continue;
      if (body.size() > 1) body += ",";
      body += "\"" + name + "\":" + v;
    }
    body += "}";
    const std::string failure = std::string("field \"") + c.field + "\" is required";
    Rules forRequired;
    EXPECT_EQ(errorOf(bindJson(body, forRequired, kRequiredFields)), c.requiredPasses ? "" : failure)
        << "Required, " << body;
    // A second struct, so that nothing the first bind stored is there when the Present rules run.
    Rules forPresent;
    EXPECT_EQ(errorOf(bindJson(body, forPresent, kPresentFields)), c.presentPasses ? "" : failure)
        << "Present, " << body;
  }
}

struct Member {
  std::string name;
  int age = 0;
};
const auto kMemberFields = JsonFields<Member>{
    field("name", &Member::name, Required),
    field("age", &Member::age),
};
// Holds Member in four ways: directly, in a vector, in an optional and as map values, each giving
// its own error path.
struct Team {
  std::string title;
  std::string code;
  Member lead;
  std::vector<Member> members;
  std::optional<Member> deputy;
  std::map<std::string, Member> byRole;
};
// Rules run in this order. lead has no rule of its own, yet its name is still Required through
// kMemberFields; deputy and byRole are checked only for the members they hold, so leaving them out
// passes.
const auto kTeamFields = JsonFields<Team>{
    field("title", &Team::title, Required),
    field("code", &Team::code, Present),
    field("lead", &Team::lead, kMemberFields),
    field("members", &Team::members, kMemberFields, Required),
    field("deputy", &Team::deputy, kMemberFields),
    field("byRole", &Team::byRole, kMemberFields),
};

TEST(JsonBinding, RulesApplyInOrderAndInsideNestedStructs) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Trace of {"members":[{}],"code":"c","title":"t"}: title and code pass, then lead, missing from
  // the body, is checked as an empty Member and fails on lead.name before members[0].name is
  // reached. A null element of members counts as an empty Member too and fails the same way.
  const Case cases[] = {
      {R"({"title":"t","code":"","lead":{"name":"l"},"members":[]})", ""},
      // List order, whatever the body's order; each field's own rule before its nested ones.
      {R"({})", "field \"title\" is required"},
      {R"({"members":[{}],"code":"c","title":"t"})", "field \"lead.name\" is required"},
      {R"({"title":"t","lead":{"name":"l"},"members":[]})", "field \"code\" is required"},
      {R"({"title":"t","code":"","lead":{"name":"l"}})", "field \"members\" is required"},
      {R"({"title":"t","code":"","lead":{"name":"l"},"members":[{"name":"a"},{"age":3}]})",
       "field \"members[1].name\" is required"},
      {R"({"title":"t","code":"","lead":{"name":"l"},"members":[{"name":"a"},null]})",
       "field \"members[1].name\" is required"},
      {R"({"title":"t","code":"","lead":{"name":"l"},"members":[],"deputy":{"name":""}})",
       "field \"deputy.name\" is required"},
      {R"({"title":"t","code":"","lead":{"name":"l"},"members":[],"deputy":null})", ""},
      {R"({"title":"t","code":"","lead":{"name":"l"},"members":[],"byRole":{"ops":{"name":"o"},"dev":{}}})",
       "field \"byRole.dev.name\" is required"},
      // A plain nested struct is checked even when its key is missing.
      {R"({"title":"t","code":"","members":[]})", "field \"lead.name\" is required"},
      // Wrong types are reported before any rule.
      {R"({"lead":{"age":"x"}})", "field \"lead.age\": expected number, got string"},
      // Of duplicate keys the last one is what the rule sees.
      {R"({"title":"t","code":null,"code":"","lead":{"name":"l"},"members":[]})", ""},
      {R"({"title":"t","code":"","CODE":null,"lead":{"name":"l"},"members":[]})", "field \"code\" is required"},
      // A null body decodes nothing; the rules still apply.
      {"null", "field \"title\" is required"},
  };
  for (const auto& c : cases) {
    Team t;
    EXPECT_EQ(errorOf(bindJson(c.body, t, kTeamFields)), c.error) << c.body;
  }
}

// At the top level a path starts with the index or key itself, [1].name or a, with no dot in
// front.
TEST(JsonBinding, BindsTopLevelArraysAndMaps) {
  std::vector<Member> list;
  EXPECT_EQ(errorOf(bindJson(R"([{"name":"a"},{"age":1}])", list, kMemberFields)), "field \"[1].name\" is required");
  // Reuses the list from the failed call; a size of 2 shows that the elements were replaced and
  // not appended.
  ASSERT_TRUE(bindJson(R"([{"name":"a"},{"name":"b","age":1}])", list, kMemberFields));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].age, 1);

  std::map<std::string, int> counts;
  ASSERT_TRUE(bindJson(R"({"a":1,"b":2})", counts));
  EXPECT_EQ(counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(errorOf(bindJson(R"({"a":"1"})", counts)), "field \"a\": expected number, got string");

  nlohmann::json raw;
  ASSERT_TRUE(bindJson(" [1, {\"k\": null}] tail", raw));
  EXPECT_EQ(raw.dump(), R"([1,{"k":null}])");
}

TEST(JsonBinding, NestingUpToTheLimitIsKeptOrSkipped) {
  // The object takes one level and these arrays 999, which reaches the limit of 1000 exactly.
  const int depth = 999;  // inside the body's own object
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  Everything e;
  ASSERT_TRUE(bindJson(R"({"raw":)" + nested + "}", e, kEverythingFields));
  int seen = 0;
  for (const nlohmann::json* v = &e.raw; v->is_array() && !v->empty(); v = &v->front()) ++seen;
  // The loop stops at the innermost array, which is empty, so it counts one less than depth: 998.
  EXPECT_EQ(seen, depth - 1);
  // A value under an unknown key is not stored, but its syntax and depth are still checked, so the
  // same limit holds for it.
  ASSERT_TRUE(bindJson(R"({"unknown":)" + nested + "}", e, kEverythingFields));
  // One more bracket makes 1001 levels. {"raw":[ is 8 bytes and the 999th bracket of nested is the
  // one too many, so the offset is 8 + 999 = 1007.
  EXPECT_EQ(errorOf(bindJson(R"({"raw":[)" + nested + "]}", e, kEverythingFields)),
            "malformed JSON at offset 1007: invalid character '[' exceeded max depth");
}

TEST(JsonBinding, BindsFromABodyStream) {
  // Large enough to take more than one read.
  std::string name(100 * 1024, 'x');
  // The text after the closing brace does no harm: as with a string body, only the first value
  // counts.
  StringBodyStream body(R"({"name":")" + name + R"(","count":3} ignored)");
  Everything e;
  auto r = bindJson(body, e, kEverythingFields);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(e.name, name);
  EXPECT_EQ(e.count, 3);

  StringBodyStream empty("");
  EXPECT_EQ(errorOf(bindJson(empty, e, kEverythingFields)), "empty request body");

  StringBodyStream list("[1,2]");
  std::vector<int> ints;
  ASSERT_TRUE(bindJson(list, ints));
  EXPECT_EQ(ints, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace keldaro::http
