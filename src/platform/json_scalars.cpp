// The cursor's scalars: strings with their escapes, numbers, and the UTF-8
// check that strings get.
#include "platform/json_cursor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>

namespace quorvel {
namespace {

void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether significand * 10 + digit no longer fits.
bool overflows(uint64_t significand, uint64_t digit) {
  constexpr uint64_t max = UINT64_MAX;
  return significand >= max / 10 && (significand > max / 10 || digit > max % 10);
}

// 1e0 .. 1e308, each the double nearest to the power of ten.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> powers{};
    for (int i = 0; i < 309; ++i) {
      std::string text = "1e" + std::to_string(i);
      std::from_chars(text.data(), text.data() + text.size(), powers[static_cast<size_t>(i)]);
    }
    return powers;
  }();
  return table;
}

int32_t saturating_add(int32_t a, int32_t b) {
  const int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

}  // namespace

// ---- Strings -------------------------------------------------------------------

// Reads a string whose opening quote has been consumed. Bytes that are not
// UTF-8 are reported once the string has been read to its end, after the
// closing quote, so that a fault of the string's form wins over them.
bool JsonCursor::read_string(std::string& out) {
  out.clear();
  const size_t size = text_.size();
  size_t run_start = pos_;
  bool invalid_utf8 = false;
  for (;;) {
    while (pos_ < size) {
      const unsigned char b = static_cast<unsigned char>(text_[pos_]);
      if (b >= 0x80) {
        const size_t length = utf8_sequence_length(text_, pos_);
        invalid_utf8 |= length == 0;
        pos_ += length == 0 ? 1 : length;
      } else if (b >= 0x20 && b != '"' && b != '\\') {
        ++pos_;
      } else {
        break;
      }
    }
    if (pos_ == size) return fail_here("EOF while parsing a string");
    out.append(text_.data() + run_start, pos_ - run_start);
    const char c = text_[pos_++];
    if (c == '"') {
      if (invalid_utf8) return fail_here("invalid unicode code point");
      return true;
    }
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!read_escape(out)) return false;
    run_start = pos_;
  }
}

bool JsonCursor::read_escape(std::string& out) {
  if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return read_unicode_escape(out);
    default: return fail_here("invalid escape");
  }
}

// \uXXXX, where a character beyond the first plane is a surrogate pair
// written as two escapes; a surrogate on its own is not text.
bool JsonCursor::read_unicode_escape(std::string& out) {
  uint16_t first = 0;
  if (!read_hex4(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    if (text_[pos_] != expected) return fail_here("unexpected end of hex escape");
    ++pos_;
  }
  uint16_t second = 0;
  if (!read_hex4(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  append_utf8(out, ((static_cast<uint32_t>(first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return true;
}

bool JsonCursor::read_hex4(uint16_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[pos_++]);
    if (digit < 0) return fail_here("invalid escape");
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  out = static_cast<uint16_t>(value);
  return true;
}

// ---- Numbers --------------------------------------------------------------------
//
// Integers that fit 64 bits stay integers (unsigned when not negative); the
// rest become doubles. The decision whether a number is out of the double
// range follows the digits as read (significand, then powers of ten); the
// value itself is then taken from a correctly rounded conversion of the text.

// Reads a number whose sign, if any, has been consumed.
bool JsonCursor::read_number(bool positive, Number& out) {
  const size_t start = positive ? pos_ : pos_ - 1;
  const int first = peek();
  if (first < 0) return fail_here("EOF while parsing a value");
  ++pos_;
  bool ok = false;
  if (first == '0') {
    if (is_digit(peek())) return fail_at_peek("invalid number");
    ok = read_number_tail(positive, 0, out);
  } else if (first >= '1' && first <= '9') {
    uint64_t significand = static_cast<uint64_t>(first - '0');
    for (;;) {
      const int next = peek();
      if (!is_digit(next)) {
        ok = read_number_tail(positive, significand, out);
        break;
      }
      const uint64_t digit = static_cast<uint64_t>(next - '0');
      if (overflows(significand, digit)) {
        out.kind = NumberKind::floating;
        ok = read_long_integer(positive, significand, out.float_value);
        break;
      }
      ++pos_;
      significand = significand * 10 + digit;
    }
  } else {
    return fail_here("invalid number");
  }
  if (ok && out.kind == NumberKind::floating) refine_float(start, out.float_value);
  return ok;
}

// After the integer digits: a fraction, an exponent, or the end.
bool JsonCursor::read_number_tail(bool positive, uint64_t significand, Number& out) {
  const int next = peek();
  if (next == '.' || next == 'e' || next == 'E') {
    out.kind = NumberKind::floating;
    return next == '.' ? read_decimal(positive, significand, 0, out.float_value)
                       : read_exponent(positive, significand, 0, out.float_value);
  }
  if (positive) {
    out.kind = NumberKind::unsigned_integer;
    out.unsigned_value = significand;
  } else if (significand != 0 && significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
    out.kind = NumberKind::signed_integer;
    out.signed_value = static_cast<int64_t>(0 - significand);
  } else {
    // -0 and integers below INT64_MIN.
    out.kind = NumberKind::floating;
    out.float_value = -static_cast<double>(significand);
  }
  return true;
}

// An integer too long for 64 bits: the digits past the 19th or 20th only
// scale it.
bool JsonCursor::read_long_integer(bool positive, uint64_t significand, double& out) {
  int32_t exponent = 0;
  for (;;) {
    const int next = peek();
    if (is_digit(next)) {
      ++pos_;
      exponent = saturating_add(exponent, 1);
    } else if (next == '.') {
      return read_decimal(positive, significand, exponent, out);
    } else if (next == 'e' || next == 'E') {
      return read_exponent(positive, significand, exponent, out);
    } else {
      return float_from_parts(positive, significand, exponent, out);
    }
  }
}

bool JsonCursor::read_decimal(bool positive, uint64_t significand, int32_t exponent, double& out) {
  ++pos_;  // '.'
  int32_t fraction_digits = 0;
  bool overflowed = false;
  while (is_digit(peek())) {
    const uint64_t digit = static_cast<uint64_t>(peek() - '0');
    if (overflows(significand, digit)) {
      // Further digits cannot change the double.
      overflowed = true;
      while (is_digit(peek())) ++pos_;
      break;
    }
    ++pos_;
    significand = significand * 10 + digit;
    ++fraction_digits;
  }
  if (!overflowed && fraction_digits == 0) {
    return fail_at_peek(peek() >= 0 ? "invalid number" : "EOF while parsing a value");
  }
  exponent = saturating_add(exponent, -fraction_digits);
  const int next = peek();
  if (next == 'e' || next == 'E') return read_exponent(positive, significand, exponent, out);
  return float_from_parts(positive, significand, exponent, out);
}

bool JsonCursor::read_exponent(bool positive, uint64_t significand, int32_t exponent, double& out) {
  ++pos_;  // 'e' or 'E'
  bool positive_exponent = true;
  if (peek() == '+') {
    ++pos_;
  } else if (peek() == '-') {
    ++pos_;
    positive_exponent = false;
  }
  const int first = peek();
  if (first < 0) return fail_here("EOF while parsing a value");
  ++pos_;
  if (!is_digit(first)) return fail_here("invalid number");
  int32_t written = first - '0';
  while (is_digit(peek())) {
    const int32_t digit = peek() - '0';
    ++pos_;
    if (written >= INT32_MAX / 10 && (written > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
      // An exponent this large is either out of range or rounds to zero.
      if (significand != 0 && positive_exponent) return fail_here("number out of range");
      while (is_digit(peek())) ++pos_;
      out = positive ? 0.0 : -0.0;
      return true;
    }
    written = written * 10 + digit;
  }
  exponent = saturating_add(exponent, positive_exponent ? written : -written);
  return float_from_parts(positive, significand, exponent, out);
}

bool JsonCursor::float_from_parts(bool positive, uint64_t significand, int32_t exponent, double& out) {
  const auto& powers = powers_of_ten();
  double value = static_cast<double>(significand);
  for (;;) {
    const int64_t magnitude = exponent < 0 ? -static_cast<int64_t>(exponent) : exponent;
    if (magnitude < static_cast<int64_t>(powers.size())) {
      if (exponent >= 0) {
        value *= powers[static_cast<size_t>(magnitude)];
        if (std::isinf(value)) return fail_here("number out of range");
      } else {
        value /= powers[static_cast<size_t>(magnitude)];
      }
      break;
    }
    if (value == 0.0) break;
    if (exponent >= 0) return fail_here("number out of range");
    value /= 1e308;
    exponent += 308;
  }
  out = positive ? value : -value;
  return true;
}

// Replaces the value found digit by digit with the correctly rounded one,
// where the text converts within range.
void JsonCursor::refine_float(size_t start, double& value) const {
  double exact = 0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  auto [end, ec] = std::from_chars(first, last, exact);
  if (ec == std::errc() && end == last && std::isfinite(exact)) value = exact;
}

}  // namespace quorvel
