// The reader beyond the reference cases: nesting that must not exhaust the
// stack, positions on later lines, number classes and range, escapes and
// surrogates, and bytes that are not UTF-8.
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorvel {
namespace {

// On success the value is rendered as "parsed as ..." so that an input wrongly accepted fails the
// string comparison with readable output.
std::string error_of(std::string_view text) {
  Result<Json> parsed = parse_json(text);
  if (parsed.ok()) return "parsed as " + write_json(*parsed);
  return parsed.error().render();
}

TEST(JsonReaderNesting, DeepInputIsRefusedAtTheLimitWithoutExhaustingTheStack) {
  // The brackets fill columns 1 onward, and refusal at column 128 means the 128th nested opener is
  // rejected. The parse stops there instead of recursing through all million.
  const std::string deep_lists(1'000'000, '[');
  EXPECT_EQ(error_of(deep_lists), "recursion limit exceeded at line 1 column 128");

  std::string deep_mixed;
  // Each pair is 6 bytes ("[" plus five for the object opener). The first 127 openers are 64 lists
  // and 63 objects: 64 + 63*5 = 379 bytes. The 128th opener, an object's "{", therefore sits at
  // column 380.
  for (int i = 0; i < 200'000; ++i) deep_mixed += i % 2 ? "{\"k\":" : "[";
  EXPECT_EQ(error_of(deep_mixed), "recursion limit exceeded at line 1 column 380");
}

TEST(JsonReaderNesting, MixedListsAndObjectsCountTogether) {
  std::string open, close;
  // open holds 127 openers in 379 bytes and close mirrors them in reverse, so the document is
  // balanced at exactly 127 levels.
  for (int i = 0; i < 127; ++i) {
    open += i % 2 ? "{\"k\":" : "[";
    close = (i % 2 ? "}" : "]") + close;
  }
  EXPECT_TRUE(parse_json(open + "0" + close).ok());
  // One level more, and the limit is met at the innermost bracket.
  EXPECT_EQ(error_of(open + "[0]" + close), "recursion limit exceeded at line 1 column 380");
}

struct PositionCase {
  const char* text;
  const char* message;
};

TEST(JsonReaderPositions, CountLinesAndTheBytesWithinTheLine) {
  const PositionCase cases[] = {
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"[1,\r\n2 3]", "expected `,` or `]` at line 2 column 3"},
      // Columns count bytes, not characters.
      {"[\"\xC3\xA9\xC3\xA9\" 1]", "expected `,` or `]` at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// A non-negative integer stays unsigned up to 2^64-1, and a negative one stays signed down to
// INT64_MIN. One past either bound becomes a double. "-0" is read as a double so that its sign
// survives, which the signbit check below confirms.
TEST(JsonReaderNumbers, IntegersKeepTheirClassAsLongAsTheyFit) {
  struct Case {
    const char* text;
    Json::value_t type;
  };
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"-0", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    Result<Json> parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->type(), c.type) << c.text;
  }
  EXPECT_EQ(parse_json("18446744073709551615")->get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse_json("-9223372036854775808")->get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(std::signbit(parse_json("-0")->get<double>()));
}

// Underflow is not an error: 1e-400 becomes 0.0 and -1e-99999999999 becomes -0.0. A zero mantissa
// stays 0 even with a huge exponent. Overflow is refused, as the next test shows.
TEST(JsonReaderNumbers, DoublesAreCorrectlyRoundedWithinRange) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"1e-400", 0.0},
      {"0e999999999999", 0.0},
      {"-1e-99999999999", -0.0},
      {"1.5E+3", 1500.0},
  };
  for (const auto& c : cases) {
    Result<Json> parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().render();
    EXPECT_EQ(parsed->get<double>(), c.value) << c.text;
  }
}

// Syntax faults point at the first offending byte: the 'x' of "1.x" at column 3, and the second
// '0' of "00" at column 2, since a leading zero may not be followed by a digit.
TEST(JsonReaderNumbers, MalformedOrOutOfRangeNumbersAreRefused) {
  const PositionCase cases[] = {
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"-1e309", "number out of range at line 1 column 6"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"00", "invalid number at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(JsonReaderStrings, EscapesDecodeToUtf8) {
  using namespace std::string_view_literals;
  struct Case {
    const char* text;
    std::string_view value;
  };
  const Case cases[] = {
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"sv},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"sv},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"sv},
      {R"("\u0000")", "\0"sv},
  };
  for (const auto& c : cases) {
    Result<Json> parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().render();
    EXPECT_EQ(parsed->get<std::string>(), c.value) << c.text;
  }
}

TEST(JsonReaderStrings, SurrogatesMustComeInPairs) {
  const PositionCase cases[] = {
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// Raw bytes inside strings, keys included, must form valid UTF-8. A sequence cut off by the end of
// input reports EOF instead. A control byte is reported before the invalid byte that precedes it.
// Outside a string, a stray byte is just an unexpected value or trailing data.
TEST(JsonReaderStrings, BytesThatAreNotUtf8AreRefusedAndNeverPassedOn) {
  const PositionCase cases[] = {
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},          // overlong '/'
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},      // a surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // past U+10FFFF
      {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},          // in a key
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      // A fault of the string's form is reported first.
      {"\"\xFF\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\xFF", "expected value at line 1 column 1"},
      {"1\xFF", "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// The later value replaces the earlier array outright rather than merging with it. Key order in
// the output comes from the writer's byte-order sorting.
TEST(JsonReaderObjects, ARepeatedKeyKeepsItsLastValue) {
  Result<Json> parsed = parse_json(R"({"a":[1,2],"b":0,"a":{"c":true}})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(write_json(*parsed), R"({"a":{"c":true},"b":0})");
}

}  // namespace
}  // namespace quorvel
