/*
 * Implements the shared helpers of the reliability tests: reading a process's anonymous memory
 * from /proc, reading what the control server recorded and whether it honours a token, file
 * checks, a tmpfs mount for disk faults, and the TCP front that stands before the control server.
 * FaultyFront runs one thread of its own that polls a wake pipe, its listener and every
 * client/upstream pair, copying bytes both ways. Callers change its mode only through command():
 * the new mode is placed in pending_ under the mutex, the pipe wakes the poll, and the caller
 * waits on changed_ until run() has applied it at the top of its loop. Apart from that hand-over,
 * and the destructor after join, listener_, mode_ and pairs_ are touched by the thread alone.
 */
#include "reliability/reliability.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::test {

// Reads /proc/PID/status line by line; for "RssAnon:    1234 kB", stol skips the blanks and stops
// at " kB", giving 1234. The result is -1 when no such line is read, for example when the process
// is gone.
long rss_anon_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

std::string http_body(const std::string& raw) {
  // The head ends at the first blank line, and +4 skips its four bytes; an answer without one
  // yields an empty body rather than the whole text.
  auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

Json recorded_requests(ControlServer& server) {
  // An unparsable record, or one without "requests", adds a non-fatal failure and returns an empty
  // array, so the callers' loops simply find nothing.
  auto parsed = parse_json(http_body(server.call("GET", "/_control/requests")));
  if (!parsed || !parsed->contains("requests")) {
    ADD_FAILURE() << "no request record from the control server";
    return Json::array();
  }
  return (*parsed)["requests"];
}

std::vector<std::string> presented_tokens(ControlServer& server) {
  std::vector<std::string> tokens;
  for (const Json& request : recorded_requests(server)) {
    for (const Json& header : request["headers"]) {
      // Each header is recorded as a [name, value] pair. Names are compared without case, and
      // "Bearer " is 7 bytes, so "Bearer abc" gives "abc". Repeated tokens are all kept.
      const std::string name = header[0].get<std::string>();
      const std::string value = header[1].get<std::string>();
      if (strcasecmp(name.c_str(), "Authorization") == 0 && value.rfind("Bearer ", 0) == 0) {
        tokens.push_back(value.substr(7));
      }
    }
  }
  return tokens;
}

bool server_accepts_token(ControlServer& server, const std::string& token) {
  // Asked through the control API's neighbour, /nodes, which checks the
  // token against the server's own table of issued tokens. The request is
  // recorded like any other, so callers read the record before this.
  std::string raw = server.call("GET", "/nodes", "", "Authorization: Bearer " + token + "\r\n");
  // Only a status line that starts with 200 counts; any other status, or an empty answer, is
  // false.
  return raw.rfind("HTTP/1.1 200 ", 0) == 0 || raw.rfind("HTTP/1.0 200 ", 0) == 0;
}

std::optional<std::string> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty readable file gives "".
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int file_mode(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return -1;
  // 07777 drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so a
  // plain 0600 file yields 0600.
  return static_cast<int>(status.st_mode & 07777);
}

// ---------------------------------------------------------------------------

TmpfsMount::TmpfsMount(std::string dir, std::size_t size_bytes) : dir_(std::move(dir)), size_(size_bytes) {
  std::error_code ignored;
  // Failures of the directory creation are ignored; the mount below then fails and records its
  // reason.
  std::filesystem::create_directories(dir_, ignored);
  // For 64 * 1024 bytes this is "size=65536,mode=0755".
  const std::string options = "size=" + std::to_string(size_) + ",mode=0755";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_not_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // A detached unmount succeeds even while files on the tmpfs are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::set_read_only(bool read_only) {
  // The same size and mode are passed again on the remount; only MS_RDONLY differs between the two
  // directions.
  const std::string options = "size=" + std::to_string(size_) + ",mode=0755";
  unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

// ---------------------------------------------------------------------------

namespace {

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int bound_socket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the same port be bound again right after its previous socket closes, which
  // listen_on_port and hold_port_refusing depend on.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. EINTR is
    // retried; 0 or any other error gives false.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The head of the never-ending answer: chunked, so no length ends it.
constexpr char trickle_head[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
// One blank per chunk: white space that a JSON reader would skip, for ever.
constexpr char trickle_chunk[] = "1\r\n \r\n";

}  // namespace

FaultyFront::FaultyFront(int upstream_port) : upstream_port_(upstream_port) {
  // A non-blocking pipe means writers never block and run() can drain it until empty.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe2";
  if (!listen_on_port()) ADD_FAILURE() << "cannot listen on loopback";
  thread_ = std::thread([this] { run(); });
}

FaultyFront::~FaultyFront() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the lock before the wake byte, so run() sees it on its next pass; the
    // join comes before cut_all so pairs_ is never touched by two threads.
    stopping_ = true;
  }
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  cut_all();
  if (listener_ >= 0) ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool FaultyFront::listen_on_port() {
  if (listener_ >= 0) ::close(listener_);
  // On the first call port_ is 0 and the kernel picks a port; later calls rebind that same port,
  // so url() stays valid.
  listener_ = bound_socket(port_);
  if (listener_ < 0) return false;
  if (::listen(listener_, 128) != 0) return false;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  return true;
}

// A bound socket that does not listen keeps the port ours, and every
// connection attempt to it is refused.
void FaultyFront::hold_port_refusing() {
  if (listener_ >= 0) ::close(listener_);
  listener_ = bound_socket(port_);
}

void FaultyFront::command(Mode mode) {
  std::unique_lock lock(mutex_);
  // Blocks until run() has applied the mode, so once refuse() returns, new connections are already
  // refused.
  pending_ = mode;
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  changed_.wait(lock, [&] { return !pending_; });
}

void FaultyFront::cut_all() {
  for (Pair& pair : pairs_) {
    ::close(pair.client);
    if (pair.upstream >= 0) ::close(pair.upstream);
  }
  pairs_.clear();
}

void FaultyFront::accept_one() {
  int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // trickle_next catches one connection only: the mode falls back to relay at once. The pair has
  // no upstream (-1) and its clock starts now, so the first blank follows about 100 ms later.
  if (mode_ == Mode::trickle_next) {
    mode_ = Mode::relay;
    ++trickled_;
    send_all(client, trickle_head, sizeof trickle_head - 1);
    pairs_.push_back({client, -1, now_ms()});
    return;
  }
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(upstream_port_);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(upstream);
    ::close(client);
    return;
  }
  pairs_.push_back({client, upstream, 0});
}

void FaultyFront::run() {
  char buffer[64 * 1024];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (pending_) {
        cut_all();
        mode_ = *pending_;
        if (mode_ == Mode::refuse) {
          hold_port_refusing();
        } else if (::listen(listener_, 128) != 0) {
          listen_on_port();
        }
        pending_.reset();
        changed_.notify_all();
      }
    }
    std::vector<pollfd> polled{{wake_[0], POLLIN, 0}};
    if (mode_ != Mode::refuse) polled.push_back({listener_, POLLIN, 0});
    const size_t first_pair = polled.size();
    for (const Pair& pair : pairs_) {
      polled.push_back({pair.client, POLLIN, 0});
      polled.push_back({pair.upstream, POLLIN, 0});  // -1 is skipped by poll
    }
    ::poll(polled.data(), polled.size(), 50);
    if (polled[0].revents) {
      while (::read(wake_[0], buffer, sizeof buffer) > 0) {
      }
    }
    // Counted before accept_one, because a pair accepted now has no entries in polled.
    const size_t polled_pairs = pairs_.size();
    // The listener sits at index 1 only when it was polled, which is when first_pair is 2.
    if (first_pair > 1 && polled[1].revents) accept_one();

    std::vector<Pair> kept;
    for (size_t i = 0; i < polled_pairs; ++i) {
      Pair pair = pairs_[i];
      bool open = true;
      // Pair i's entries follow the fixed ones in twos: with first_pair 2, pair 0 uses 2 and 3,
      // pair 1 uses 4 and 5.
      const pollfd& from_client = polled[first_pair + 2 * i];
      const pollfd& from_upstream = polled[first_pair + 2 * i + 1];
      if (from_client.revents) {
        ssize_t n = ::recv(pair.client, buffer, sizeof buffer, 0);
        // Zero from recv means the client closed. Bytes from a trickled client are read and
        // dropped.
        if (n <= 0) open = false;
        else if (pair.upstream >= 0) open = send_all(pair.upstream, buffer, static_cast<size_t>(n));
      }
      if (open && pair.upstream >= 0 && from_upstream.revents) {
        ssize_t n = ::recv(pair.upstream, buffer, sizeof buffer, 0);
        open = n > 0 && send_all(pair.client, buffer, static_cast<size_t>(n));
      }
      // A trickled connection gets one blank chunk per 100 ms at most, until sending fails.
      if (open && pair.upstream < 0 && now_ms() - pair.last_chunk_ms >= 100) {
        pair.last_chunk_ms = now_ms();
        open = send_all(pair.client, trickle_chunk, sizeof trickle_chunk - 1);
      }
      if (open) {
        kept.push_back(pair);
      } else {
        ::close(pair.client);
        if (pair.upstream >= 0) ::close(pair.upstream);
      }
    }
    // A pair accepted in this round was not polled yet.
    for (size_t i = polled_pairs; i < pairs_.size(); ++i) kept.push_back(pairs_[i]);
    pairs_ = std::move(kept);
  }
}

}  // namespace quorvel::test
