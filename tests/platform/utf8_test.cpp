// UTF-8 checks with their error texts (they reach the user when a tool's
// output is not text), and trimming of Unicode white space.
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// A byte string and the exact error text expected for it, or nullptr when the bytes are valid.
struct Utf8Case {
  const char* bytes;
  const char* error;  // nullptr: valid
};

// Prints the bytes as an escaped string, so a failing case is named by its input.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.bytes)); }

class Utf8Check : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Check, FindsTheFirstDefect) {
  auto error = utf8_error(GetParam().bytes);
  if (GetParam().error == nullptr) {
    // gtest evaluates the streamed message only on failure, so error is dereferenced only when it
    // unexpectedly holds an error.
    EXPECT_FALSE(error) << error->message();
  } else {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->render(), GetParam().error);
  }
}

// The count is the length of the bad part: a stray continuation or an overlong, surrogate or
// too-large lead gives 1, while \xe2\x82\x28 gives 2 because two bytes begin a sequence the third
// breaks; a sequence cut off by the end is reported as incomplete, without a count.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Check,
    ::testing::Values(
        Utf8Case{"", nullptr}, Utf8Case{"plain ascii", nullptr},
        Utf8Case{"\u00e9\u20ac\U0001d11e\U0010ffff", nullptr},
        Utf8Case{"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"a\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},        // overlong lead
        Utf8Case{"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},     // no continuation
        Utf8Case{"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
        Utf8Case{"xy\xf0\x9f\x98\x28", "invalid utf-8 sequence of 3 bytes from index 2"},
        Utf8Case{"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // overlong
        Utf8Case{"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate
        Utf8Case{"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // past U+10FFFF
        Utf8Case{"\xf5\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"\xe2\x82\xac\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
        Utf8Case{"\xc3", "incomplete utf-8 byte sequence from index 0"},
        Utf8Case{"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
        Utf8Case{"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"}));

TEST(Utf8, BytesAfterAnEmbeddedNulAreChecked) {
  using namespace std::string_view_literals;
  // The sv literal keeps all 3 bytes past the NUL, which a plain char pointer would cut at index
  // 1.
  auto error = utf8_error("a\0\xff"sv);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->render(), "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  // White space covers the ASCII controls, U+0085, no-break space, U+1680, the U+2000 to U+200A
  // spaces, the line and paragraph separators, U+202F, U+205F and ideographic space, but not
  // zero-width space; inner spaces are kept.
  const Case cases[] = {
      {"", ""},
      {"key", "key"},
      {" \t\n\v\f\rkey\r\n", "key"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000key\u3000", "key"},
      {"a b\u00a0c", "a b\u00a0c"},
      {"\u200bkey\u200b", "\u200bkey\u200b"},  // zero-width space is not white space
      {"\u00e9 ", "\u00e9"},
      {" \n\u00a0 ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << ::testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace quorvel
