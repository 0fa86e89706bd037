#include "platform/json_number.hpp"

#include <charconv>
#include <cmath>

namespace quorvel {
namespace {

// The shortest decimal digits of a finite, non-negative double and the
// exponent of its first digit: 1234.5 -> {"12345", 3}.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortest_digits(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // "d.ddde+XX" or "de-XX"
  ShortestDigits result;
  const char* p = buffer;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') result.digits.push_back(*p);
  }
  (void)ec;  // 64 bytes hold any double
  if (p == end) return result;
  ++p;  // 'e'
  if (p != end && *p == '+') ++p;
  std::from_chars(p, end, result.exponent);
  return result;
}

}  // namespace

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  ShortestDigits d = shortest_digits(std::fabs(value));
  const int length = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    out += d.digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(d.digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) return out + "inf";
  ShortestDigits d = shortest_digits(std::fabs(value));
  const int length = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;
  if (point >= length) {
    out += d.digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0) {
    out.append(d.digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace quorvel
