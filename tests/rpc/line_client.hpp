// The test's side of a control-socket connection: plain blocking socket calls
// with deadlines, so that a daemon that never answers fails the test instead
// of hanging it. Used by the rpc tests and by the daemon tests.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace quorvel::test {

class LineClient {
 public:
  explicit LineClient(int fd) : fd_(fd) {}
  ~LineClient() { close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  LineClient(LineClient&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)), eof_(other.eof_) {}

  bool connected() const { return fd_ >= 0; }

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Sends everything; false when the peer is gone.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends `line` and a line feed and returns the answer line.
  std::optional<std::string> request(std::string_view line,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!send_all(std::string(line) + "\n")) return std::nullopt;
    return read_line(timeout);
  }

  // One line, "\n" included; nullopt at end of input, on error or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (;;) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline + 1);
        pending_.erase(0, newline + 1);
        return line;
      }
      if (!fill(timeout)) return std::nullopt;
    }
  }

  // Everything until the peer closes (or an error, or the time-out).
  std::string read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (fill(timeout)) {
    }
    return std::exchange(pending_, {});
  }

  // True when the peer has closed (end of input or reset) within `timeout`
  // without sending anything more.
  bool closed_without_data(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::size_t before = pending_.size();
    while (fill(timeout)) {
    }
    return pending_.size() == before && eof_;
  }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  bool eof_ = false;
};

// A connection to the Unix socket at `path`; fd() is -1 when it failed.
inline LineClient connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
  return LineClient(fd);
}

}  // namespace quorvel::test
