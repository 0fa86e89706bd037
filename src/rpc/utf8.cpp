#include "rpc/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvel::rpc {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The number of bytes in the sequence that `lead` starts, with the allowed
// range of the second byte (which rules out overlong forms, surrogates and
// code points past U+10FFFF); 0 for a byte that cannot start a sequence.
struct Lead {
  std::size_t length;
  unsigned char second_min;
  unsigned char second_max;
};

Lead classify(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Request lines are almost all ASCII: skip eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      __builtin_memcpy(&word, bytes + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= size) break;
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = classify(bytes[i]);
    if (lead.length == 0 || i + lead.length > size) return false;
    if (bytes[i + 1] < lead.second_min || bytes[i + 1] > lead.second_max) return false;
    for (std::size_t k = 2; k < lead.length; ++k) {
      if (!is_continuation(bytes[i + k])) return false;
    }
    i += lead.length;
  }
  return true;
}

}  // namespace quorvel::rpc
