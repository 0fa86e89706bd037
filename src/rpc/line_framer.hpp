// Cuts the bytes of one connection into request lines: a line ends at "\n",
// and one "\r" directly before it is dropped. A line longer than the bound is
// reported instead of being buffered further, so one client can never make
// the daemon hold more than about one bound's worth of its bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::rpc {

// The longest request line accepted, without its line ending.
inline constexpr std::size_t max_request_line = 1 << 20;

class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line = max_request_line) : max_line_(max_line) {}

  enum class Kind {
    line,      // a complete line, in `text`
    too_long,  // the line being received passed the bound; stop reading
    none,      // no complete line yet: append more bytes
  };
  struct Next {
    Kind kind = Kind::none;
    std::string_view text;  // valid until the next append() or next()
  };

  // Adds bytes received from the peer.
  void append(std::string_view bytes);

  // The next complete line, with its ending removed.
  Next next();

  // At the end of input: the unterminated remainder as the last line, when
  // there is one. An empty remainder is no line.
  Next finish();

  // Bytes held for lines not yet returned.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  Next take(std::size_t end, std::size_t next_start);
  void compact();

  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the line being received
  std::size_t scanned_ = 0;  // bytes from start_ on known to hold no "\n"
  bool overflowed_ = false;
};

}  // namespace quorvel::rpc
