#include "rpc/line_framer.hpp"

#include <cstring>

namespace quorvel::rpc {

namespace {
// A connection that once received a long line keeps no more than this
// much buffer capacity once it is idle again.
constexpr std::size_t idle_capacity = 16 * 1024;
}  // namespace

void LineFramer::append(std::string_view bytes) {
  if (overflowed_) return;
  compact();
  buffer_.append(bytes);
}

LineFramer::Next LineFramer::next() {
  if (overflowed_) return {Kind::too_long, {}};
  const std::size_t pending = buffer_.size() - start_;
  const char* from = buffer_.data() + start_ + scanned_;
  const void* newline = std::memchr(from, '\n', pending - scanned_);
  if (newline == nullptr) {
    scanned_ = pending;
    // One byte more than the bound may still be the "\r" of a line that
    // fits; anything beyond that cannot fit.
    if (pending > max_line_ + 1) {
      overflowed_ = true;
      std::string().swap(buffer_);
      start_ = scanned_ = 0;
      return {Kind::too_long, {}};
    }
    compact();
    return {Kind::none, {}};
  }
  const std::size_t end = static_cast<const char*>(newline) - buffer_.data();
  return take(end, end + 1);
}

LineFramer::Next LineFramer::finish() {
  if (overflowed_) return {Kind::too_long, {}};
  if (buffer_.size() == start_) return {Kind::none, {}};
  return take(buffer_.size(), buffer_.size());
}

LineFramer::Next LineFramer::take(std::size_t end, std::size_t next_start) {
  std::size_t line_end = end;
  if (end < next_start && line_end > start_ && buffer_[line_end - 1] == '\r') --line_end;
  std::string_view line(buffer_.data() + start_, line_end - start_);
  start_ = next_start;
  scanned_ = 0;
  if (line.size() > max_line_) {
    overflowed_ = true;
    return {Kind::too_long, {}};
  }
  return {Kind::line, line};
}

void LineFramer::compact() {
  if (start_ == 0) return;
  // scanned_ counts from start_, so it stays right when start_ moves to 0.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    if (buffer_.capacity() > idle_capacity) std::string().swap(buffer_);
  } else {
    buffer_.erase(0, start_);
  }
  start_ = 0;
}

}  // namespace quorvel::rpc
