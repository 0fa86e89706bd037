// Helpers of the reliability tests: what the daemon holds in memory, what the
// control server recorded, file checks, a small tmpfs for disk faults, and a
// TCP front before the control server that can refuse or stall connections.
#pragma once

#include "platform/json.hpp"
#include "support/daemon.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quorvel::test {

// Whether this build runs under a sanitizer: memory figures then say little
// (AddressSanitizer keeps freed blocks in quarantine) and everything is
// slower, so the tests bound less and run shorter.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool under_sanitizer = true;
#else
inline constexpr bool under_sanitizer = false;
#endif

// RssAnon of /proc/PID/status in KiB, or -1.
long rss_anon_kib(pid_t pid);

// The body of a raw HTTP answer (everything after the head).
std::string http_body(const std::string& raw);

// Every request the control server recorded, as its JSON array.
Json recorded_requests(ControlServer& server);
// The bearer tokens the daemon presented to the control server.
std::vector<std::string> presented_tokens(ControlServer& server);
// Whether the control server issued `token` (it accepts it for /nodes).
bool server_accepts_token(ControlServer& server, const std::string& token);

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> file_bytes(const std::string& path);
// Permission bits of the file, or -1.
int file_mode(const std::string& path);

// A tmpfs of `size_bytes` mounted on `dir` (created if missing) for the life
// of the object. mounted() is false, with a reason, where mounting is not
// possible (not root, no mount namespace rights).
class TmpfsMount {
 public:
  TmpfsMount(std::string dir, std::size_t size_bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // Remounts read-only or writable again; false on failure.
  bool set_read_only(bool read_only);

 private:
  std::string dir_;
  std::size_t size_;
  bool mounted_ = false;
  std::string why_not_;
};

// A TCP front on a loopback port of its own that relays every connection to
// the control server, until told otherwise:
//   refuse():       open connections are cut and new ones refused;
//   trickle_next(): open connections are cut, and the next new one gets an
//                   answer head and then a body of blanks that never ends;
//   relay():        back to relaying.
// Cutting the open connections makes the daemon's next request open a new
// one, which is where the fault waits.
class FaultyFront {
 public:
  explicit FaultyFront(int upstream_port);
  ~FaultyFront();
  FaultyFront(const FaultyFront&) = delete;
  FaultyFront& operator=(const FaultyFront&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void refuse() { command(Mode::refuse); }
  void trickle_next() { command(Mode::trickle_next); }
  void relay() { command(Mode::relay); }
  // Connections that got the never-ending body so far.
  int trickled() const { return trickled_; }

 private:
  enum class Mode { relay, refuse, trickle_next };
  struct Pair {
    int client;
    int upstream;  // -1 for a trickled connection
    long long last_chunk_ms;
  };
  void command(Mode mode);
  void run();
  bool listen_on_port();
  void hold_port_refusing();
  void accept_one();
  void cut_all();

  int upstream_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<Pair> pairs_;
  Mode mode_ = Mode::relay;
  std::atomic<int> trickled_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Mode> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvel::test
