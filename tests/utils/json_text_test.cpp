#include "utils/json_text.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/vectors.h"

namespace keldaro::utils {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string encoded(const json& v) {
  auto text = encodeJson(v);
  if (!text) return "error: " + text.error().message();
  return *text;
}

std::string encoded(const ordered_json& v) {
  auto text = encodeJson(v);
  if (!text) return "error: " + text.error().message();
  return *text;
}

TEST(JsonWriter, NumbersMatchReferenceTable) {
  const auto& table = test::vectors("json_number");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    EXPECT_EQ(encoded(c["in"]), c["out"].get<std::string>()) << "in: " << c["in"].dump();
  }
}

TEST(JsonWriter, FloatsUseShortestDigitsInGoLayout) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {100.0, "100"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      // to_chars' fixed form would print the exact value, 123456789012345683968.
      {1.2345678901234568e20, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {9.99e-7, "9.99e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(json(c.in)), c.out) << "in: " << c.in;
}

TEST(JsonWriter, IntegersKeepEveryDigit) {
  EXPECT_EQ(encoded(json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(encoded(json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(encoded(json(-7)), "-7");
}

TEST(JsonWriter, StringsMatchReferenceTable) {
  const auto& table = test::vectors("json_string");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    const auto in = c["in"].get<std::string>();
    EXPECT_EQ(encoded(json(in)), c["out"].get<std::string>()) << "in: " << c["in"].dump();
  }
}

TEST(JsonWriter, InvalidUtf8MatchesReferenceTable) {
  const auto& table = test::vectors("json_invalid_utf8");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    const auto in = test::hexBytes(c["in"].get<std::string>());
    EXPECT_EQ(encoded(json(in)), c["out"].get<std::string>()) << "in: " << c["in"].get<std::string>();
  }
}

TEST(JsonWriter, StringEscapesOutsideTheTables) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"\b\f", R"("\u0008\u000c")"},
      {"\x1f", R"("\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"/'", R"("/'")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // U+2028's neighbours stay raw
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong "/"
      {"\x80x", R"("\ufffdx")"},  // lone continuation byte
      {"\xe4\xb8<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(json(c.in)), c.out) << "expected: " << c.out;
}

// The writer for answers made as text must give the value encoder's bytes, and its length must
// be exact: the answer is allocated from it.
TEST(JsonWriter, StringWriterAndItsLengthMatchTheReferenceTables) {
  for (const char* name : {"json_string", "json_invalid_utf8"}) {
    const auto& table = test::vectors(name);
    ASSERT_FALSE(table.empty()) << name;
    for (const auto& c : table) {
      const std::string in = std::string(name) == "json_string" ? c["in"].get<std::string>()
                                                                : test::hexBytes(c["in"].get<std::string>());
      const std::string want = c["out"].get<std::string>();
      std::string out = "{\"data\":";
      appendJsonString(out, in);
      EXPECT_EQ(out, "{\"data\":" + want) << name << " in: " << c["in"].dump();
      EXPECT_EQ(jsonStringLength(in), want.size()) << name << " in: " << c["in"].dump();
    }
  }
}

TEST(JsonWriter, ObjectKeysAreEscapedLikeStrings) {
  json v = {{"a<b", 1}, {std::string("\xff"), 2}};
  EXPECT_EQ(encoded(v), R"({"a\u003cb":1,"\ufffd":2})");
}

TEST(JsonWriter, RecordsKeepDeclarationOrderAndMapsSortBytewise) {
  ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = ordered_json::array({true, nullptr, "x"});
  record["mid"] = ordered_json::object();
  EXPECT_EQ(encoded(record), R"({"zeta":1,"alpha":[true,null,"x"],"mid":{}})");

  json map;
  map["b"] = false;
  map["B"] = json::array();
  map["\xc3\xa9"] = 1;  // non-ASCII sorts after every ASCII key
  map["a"] = {{"y", 1}, {"x", 2}};
  EXPECT_EQ(encoded(map), "{\"B\":[],\"a\":{\"x\":2,\"y\":1},\"b\":false,\"\xc3\xa9\":1}");
}

TEST(JsonWriter, NonFiniteNumbersFailWithGoMessages) {
  EXPECT_EQ(encoded(json(std::nan(""))), "error: " + test::vectors("json_nan_error").get<std::string>());
  EXPECT_EQ(encoded(json(INFINITY)), "error: json: unsupported value: +Inf");
  EXPECT_EQ(encoded(json(-INFINITY)), "error: json: unsupported value: -Inf");
  // Deep inside a value the whole answer still fails rather than coming out half written.
  ordered_json v = {{"ok", 1}, {"list", {1, {{"bad", NAN}}}}};
  EXPECT_EQ(encoded(v), "error: json: unsupported value: NaN");
}

TEST(JsonWriter, BinaryValuesAreRejected) {
  auto r = encodeJson(json::binary({1, 2, 3}));
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace keldaro::utils

namespace keldaro::utils {
namespace {

TEST(JsonTextIndented, LaysOutNestedValuesTwoSpacesPerLevel) {
  nlohmann::ordered_json v = {{"id", "a<b"}, {"port", 22}, {"tags", nlohmann::ordered_json::array()},
                              {"opts", nlohmann::ordered_json::object()}, {"list", {1, {{"k", true}}}}};
  auto text = encodeJsonIndented(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"id\": \"a\\u003cb\",\n"
            "  \"port\": 22,\n"
            "  \"tags\": [],\n"
            "  \"opts\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(*encodeJsonIndented(nlohmann::ordered_json::array()), "[]");
  EXPECT_FALSE(encodeJsonIndented(nlohmann::ordered_json{{"x", std::nan("")}}));
}

}  // namespace
}  // namespace keldaro::utils
