/*
 * Validates and walks UTF-8: announced_width classifies a lead byte and second_byte_fits narrows
 * the byte after it, and both the validator and utf8_sequence_length rest on these two checks. The
 * decoders first_character and last_character assume text already known to be valid and serve
 * trim_unicode_whitespace, which strips White_Space code points from each end.
 */
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace quorvel {
namespace {

// Continuation bytes have the form 10xxxxxx, that is 0x80..0xBF.
bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The width that a lead byte announces, or 0 for a byte that cannot start
// a character (a continuation byte, an overlong lead C0/C1, or F5..FF).
int announced_width(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte after the lead; it rules out overlong
// forms, surrogates and code points past U+10FFFF.
bool second_byte_fits(uint8_t lead, uint8_t second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

// Decodes the character that ends at `end` (exclusive) in valid text.
char32_t last_character(std::string_view text, size_t end, size_t& start) {
  // Walks back over continuation bytes to the lead; valid text puts it at most three bytes back.
  start = end - 1;
  while (start > 0 && is_continuation(static_cast<uint8_t>(text[start]))) --start;
  auto lead = static_cast<uint8_t>(text[start]);
  int width = announced_width(lead);
  // The lead keeps 7 - width payload bits: for the euro sign (E2 82 AC), width 3 masks E2 with
  // 0x0F to 0x2, which grows to 0x82 and then 0x20AC as each continuation byte adds six bits.
  char32_t code = width == 1 ? lead : lead & (0x7F >> width);
  for (size_t i = start + 1; i < end; ++i) code = (code << 6) | (static_cast<uint8_t>(text[i]) & 0x3F);
  return code;
}

char32_t first_character(std::string_view text, size_t begin, size_t& next) {
  auto lead = static_cast<uint8_t>(text[begin]);
  int width = announced_width(lead);
  char32_t code = width == 1 ? lead : lead & (0x7F >> width);
  for (int i = 1; i < width; ++i) code = (code << 6) | (static_cast<uint8_t>(text[begin + i]) & 0x3F);
  // No bounds check here: `text` must hold the whole character that starts at `begin`.
  next = begin + static_cast<size_t>(width);
  return code;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

size_t utf8_sequence_length(std::string_view text, size_t pos) {
  auto lead = static_cast<uint8_t>(text[pos]);
  int width = announced_width(lead);
  // A continuation or forbidden lead gives 0 and an ASCII byte gives 1 without reading further.
  if (width <= 1) return static_cast<size_t>(width);
  if (pos + static_cast<size_t>(width) > text.size()) return 0;
  if (!second_byte_fits(lead, static_cast<uint8_t>(text[pos + 1]))) return 0;
  for (int k = 2; k < width; ++k) {
    if (!is_continuation(static_cast<uint8_t>(text[pos + static_cast<size_t>(k)]))) return 0;
  }
  return static_cast<size_t>(width);
}

std::optional<Error> utf8_error(std::string_view bytes) {
  const size_t size = bytes.size();
  size_t i = 0;
  while (i < size) {
    auto lead = static_cast<uint8_t>(bytes[i]);
    int width = announced_width(lead);
    if (width == 1) {
      ++i;
      continue;
    }
    auto invalid = [&](int length) {
      return Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i));
    };
    auto incomplete = [&] { return Error(fmt::format("incomplete utf-8 byte sequence from index {}", i)); };
    if (width == 0) return invalid(1);
    for (int k = 1; k < width; ++k) {
      if (i + static_cast<size_t>(k) >= size) return incomplete();
      auto byte = static_cast<uint8_t>(bytes[i + static_cast<size_t>(k)]);
      bool fits = k == 1 ? second_byte_fits(lead, byte) : is_continuation(byte);
      // k counts the bytes at i already accepted, so E0 80 reports a sequence of 1 byte, because
      // 80 is below the A0..BF range that E0 allows.
      if (!fits) return invalid(k);
    }
    i += static_cast<size_t>(width);
  }
  return std::nullopt;
}

// The front loop runs first and the back loop stops at `begin`, so text made only of white space
// gives an empty view rather than crossing ends.
std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next;
    if (!is_white_space(first_character(text, begin, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start;
    if (!is_white_space(last_character(text, end, start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorvel
