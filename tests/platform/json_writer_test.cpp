// The writer: one escaper for every string, keys in byte order at every
// level, compact output that reads back to the same value.
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quorvel {
namespace {

using namespace std::string_view_literals;

// Wraps append_json_string into a fresh string so each case can be compared on its own.
std::string quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonStringEscaper, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\0\x01\x1F"sv, R"("\u0000\u0001\u001f")"},
      {"\x1B[0m", R"("\u001b[0m")"},
      {"/ \x7F", "\"/ \x7F\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.written) << c.text;
}

TEST(JsonStringEscaper, AppendsToWhatIsThere) {
  // The escaper appends after existing content rather than replacing it.
  std::string out = "{\"k\":";
  append_json_string(out, "v");
  EXPECT_EQ(out, R"({"k":"v")");
}

// Text that is not UTF-8 cannot be written as JSON; each stray byte becomes
// U+FFFD, so the output still reads back.
TEST(JsonStringEscaper, ReplacesBytesThatAreNotUtf8) {
  // Replacement is per byte: the two-byte truncated sequence becomes two replacement characters
  // and the three-byte one becomes three. The valid 'b' after the stray byte is kept.
  EXPECT_EQ(quoted("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(quoted("\xE2\x82"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(quoted("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // Writing text that holds an invalid sequence still yields output the reader accepts.
  EXPECT_TRUE(parse_json(write_json(Json("x\xC0\xAFy"))).ok());
}

TEST(JsonWriter, WritesCompactlyWithKeysInByteOrderAtEveryLevel) {
  Json value = Json::object();
  value["ok"] = true;
  value["error"] = "e";
  // Keys sort by raw bytes, so "" < "B" < "a" < "z", and a key starting with a byte above 0x7F
  // sorts after all ASCII keys. Objects nested inside arrays are sorted too.
  value["nested"] = {{"z", 1}, {"B", 2}, {"a", {{"\xC3\xA9", 1}, {"z", 2}}}, {"", nullptr}};
  value["list"] = Json::array({Json::object({{"b", 1}, {"a", 2}}), -3, "s"});
  EXPECT_EQ(write_json(value),
            R"({"error":"e","list":[{"a":2,"b":1},-3,"s"],"nested":{"":null,"B":2,"a":{"z":2,)"
            "\"\xC3\xA9\":1},\"z\":1},\"ok\":true}");
}

// Integers print without a fraction. Doubles always carry a fraction or an exponent (0.0, 100.0,
// 1e20) so they read back as floats. Exponents have no '+' and no leading zeros. NaN and infinity
// have no JSON form and become null.
TEST(JsonWriter, WritesNumbersInTheirShortestForm) {
  struct Case {
    Json value;
    const char* written;
  };
  const Case cases[] = {
      {Json(0), "0"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(1.5), "1.5"},
      {Json(0.0), "0.0"},
      {Json(-0.0), "-0.0"},
      {Json(100.0), "100.0"},
      {Json(0.001), "0.001"},
      {Json(1e-7), "1e-7"},
      {Json(1e20), "1e20"},
      {Json(1.8446744073709552e19), "1.8446744073709552e19"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.written);
}

// Each text is parsed, written, and parsed again. The two Json values must compare equal, covering
// escapes, surrogates, extreme numbers and nesting.
TEST(JsonWriter, WhatIsWrittenReadsBackEqual) {
  const char* texts[] = {
      R"({"cmd":"login","password":"\n\t\"\\","username":"\u00e9\ud83d\ude00"})",
      R"([0.1,1e300,-2.5e-300,123456789.125,-0.0,18446744073709551615,-9223372036854775808])",
      R"({"a":{"b":{"c":[[],{},"",null,true,false]}}})",
      "\"\\u0000\\u001f\\u007f\"",
  };
  for (const char* text : texts) {
    Result<Json> first = parse_json(text);
    ASSERT_TRUE(first.ok()) << text;
    Result<Json> second = parse_json(write_json(*first));
    ASSERT_TRUE(second.ok()) << write_json(*first);
    EXPECT_EQ(*second, *first) << text;
  }
}

}  // namespace
}  // namespace quorvel
