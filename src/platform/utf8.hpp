// Checking that bytes from outside (environment, files, tool output) are
// UTF-8 text, with errors that say where they are not; and trimming Unicode
// white space.
#pragma once

#include "platform/error.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel {

// The first defect of `bytes` as UTF-8, or nullopt for valid text (no overlong
// forms, no surrogates, nothing past U+10FFFF). The message is
//   "invalid utf-8 sequence of {n} bytes from index {i}"  for a bad sequence
//     (n: how many bytes at i make up the longest valid prefix, at least 1)
//   "incomplete utf-8 byte sequence from index {i}"  when the bytes end
//     inside a character.
std::optional<Error> utf8_error(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) { return !utf8_error(bytes); }

// Length of the well-formed UTF-8 character that starts at `pos`, or 0 when
// the bytes there are not one (the check the JSON reader and writer make per
// character).
size_t utf8_sequence_length(std::string_view text, size_t pos);

// `text` (valid UTF-8) without the characters of Unicode's White_Space
// property at either end: ASCII blanks, tabs, line feeds, vertical tabs, form
// feeds, carriage returns, and U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quorvel
