// The control socket under load, beside the floor of this machine: a minimal
// blocking echo server over the same kind of socket, measured in the same run.
//
//   RoundTrip/echo, RoundTrip/daemon   one "status" request at a time on one
//                                       persistent connection
//   Clients64/echo, Clients64/daemon   64 clients at once, each sending
//                                       "status" in a loop (items/s = answers/s)
//   ThousandConnections                 1,000 connections open at once, each
//                                       asks once; all must be answered. Gives
//                                       the daemon's RssAnon idle and with the
//                                       1,000 connections held.
//
// Run: build-dir/bench/bench_rpc --benchmark_repetitions=5
//        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Starts two servers on Unix sockets in a fresh temporary directory: a forked blocking echo server
// and quorveld, which is spawned with fake tools first on its PATH. Once both accept connections,
// main records the daemon's idle memory, runs the benchmarks, then kills both servers and deletes
// the directory. The benchmarks find the servers through namespace globals that main fills before
// they run, and server_for picks one by the first argument.
extern char** environ;

namespace {

// The line feed ends the request, and it is also what round_trip waits for in the answer.
const std::string status_line = "{\"cmd\":\"status\"}\n";

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request line and reads until its answer line has arrived.
bool round_trip(int fd, const std::string& line) {
  // A short send counts as a failure, the same as an error.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
  char buffer[512];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    // Only one request is outstanding at a time, so a chunk ending in a line feed means the whole
    // answer has arrived.
    if (buffer[n - 1] == '\n') return true;
  }
}

// The floor: read a line, write it back; one thread per connection, plain
// blocking calls. Runs in a child process, like the quorveld_server.
[[noreturn]] void run_echo_server(int listener) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    // A failed accept is simply retried.
    if (fd < 0) continue;
    std::thread([fd] {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        // Bytes are sent back as they arrive, so the echo "answer" to status_line is the request
        // itself, ending in its line feed.
        if (::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(fd);
    }).detach();
  }
}

struct Server {
  pid_t pid = -1;
  std::string socket_path;
};

bool wait_until_listening(const std::string& path) {
  // 1,500 tries 10 ms apart wait up to about 15 seconds for the socket to accept.
  for (int i = 0; i < 1500; ++i) {
    int fd = connect_to(path);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Server start_echo(const std::string& dir) {
  // The listener is bound before the fork, so the socket already accepts connections when this
  // returns. The child inherits the listener and the parent closes its own copy.
  Server server{-1, dir + "/echo.sock"};
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(server.socket_path);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    throw std::runtime_error("echo server: cannot listen");
  }
  server.pid = ::fork();
  if (server.pid == 0) run_echo_server(listener);
  ::close(listener);
  return server;
}

Server start_daemon(const std::string& dir) {
  Server server{-1, dir + "/run/quorveld.sock"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // The inherited PATH and QUORVEL_LOG are dropped, so the values set below are the only ones
    // the daemon sees.
    if (entry.rfind("PATH=", 0) == 0 || entry.rfind("QUORVEL_LOG=", 0) == 0) continue;
    env.push_back(entry);
  }
  const char* path = std::getenv("PATH");
  // The fake tools come first on PATH, so the daemon runs them before any system program of the
  // same name. If PATH is unset, /usr/bin:/bin is used.
  env.push_back(std::string("PATH=") + QUORVEL_SOURCE_DIR + "/tests/fakes:" + (path ? path : "/usr/bin:/bin"));
  // "status" never reaches the control server.
  env.push_back("CONTROL_URL=http://127.0.0.1:9");
  env.push_back("STATE_DIR=" + dir + "/state");
  env.push_back("SOCKET_PATH=" + server.socket_path);
  // The pid modulo 100000 keeps the suffix to at most five digits: pid 1234567 gives
  // "qbench34567".
  env.push_back("IFACE=qbench" + std::to_string(::getpid() % 100000));
  env.push_back("NO_COLOR=1");
  std::vector<char*> envp;
  // envp points into the strings in env, so env must stay alive until posix_spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = QUORVELD_PATH;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The daemon's standard output goes to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int spawned = ::posix_spawn(&server.pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start quorveld");
  return server;
}

// The private memory of a process, in KiB.
long rss_anon_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    // A line such as "RssAnon:   1234 kB" yields 1234. The function returns -1 if the key is
    // absent or the file cannot be read.
    if (key == "RssAnon:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    // Skips the rest of a line whose key did not match.
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

std::string work_dir;
Server echo;
Server quorveld_server;
long daemon_idle_kib = -1;

// Argument 0 selects the echo server and any other value selects the daemon.
const Server& server_for(const benchmark::State& state) { return state.range(0) == 0 ? echo : quorveld_server; }

void BM_RoundTrip(benchmark::State& state) {
  int fd = connect_to(server_for(state).socket_path);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    if (!round_trip(fd, status_line)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}
BENCHMARK(BM_RoundTrip)->ArgName("daemon")->Arg(0)->Arg(1)->UseRealTime();

// The same loop on 64 client threads at once.
BENCHMARK(BM_RoundTrip)->Name("BM_Clients64")->ArgName("daemon")->Arg(0)->Arg(1)->Threads(64)->UseRealTime();

// 1,000 clients connect, each sends one request while all stay open; the
// answers are collected with poll. Memory is read with all of them held.
void BM_ThousandConnections(benchmark::State& state) {
  constexpr int count = 1000;
  for (auto _ : state) {
    // The memory reading before the test is left out of the timed span.
    state.PauseTiming();
    long before_kib = rss_anon_kib(quorveld_server.pid);
    state.ResumeTiming();
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      int fd = connect_to(quorveld_server.socket_path);
      // Connecting stops at the first failure, and the "connected" counter then shows fewer than
      // 1,000.
      if (fd < 0) break;
      fds.push_back(fd);
      ::send(fd, status_line.data(), status_line.size(), MSG_NOSIGNAL);
    }
    std::vector<pollfd> waiting;
    for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
    int answered = 0;
    while (answered < static_cast<int>(fds.size())) {
      // If nothing happens for 10 seconds, the wait ends and the shortfall shows in "answered".
      if (::poll(waiting.data(), waiting.size(), 10000) <= 0) break;
      for (auto& p : waiting) {
        if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
          char buffer[512];
          ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
          if (n > 0 && buffer[n - 1] == '\n') ++answered;
          // poll ignores negative descriptors, so each connection is read once. It counts as
          // answered only if that read ends in a line feed.
          p.fd = -1;
        }
      }
    }
    state.PauseTiming();
    // After a short settle, memory is read while all the connections are still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long held_kib = rss_anon_kib(quorveld_server.pid);
    for (int fd : fds) ::close(fd);
    state.counters["connected"] = static_cast<double>(fds.size());
    state.counters["answered"] = answered;
    state.counters["rss_anon_idle_kib"] = static_cast<double>(daemon_idle_kib);
    state.counters["rss_anon_before_kib"] = static_cast<double>(before_kib);
    state.counters["rss_anon_1000_kib"] = static_cast<double>(held_kib);
    if (answered != count) state.SkipWithError("not every connection was answered");
    // This second pause also falls outside the timed span.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ThousandConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void stop(Server& server) {
  // The guard skips a server whose pid is still -1 because it never started.
  if (server.pid > 0) {
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, nullptr, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Raising the soft descriptor limit to the hard one makes room for 1,000 client sockets in
    // this process.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  char pattern[] = "/tmp/quorvel-bench-rpc-XXXXXX";
  // mkdtemp replaces the XXXXXX with a unique name and creates the directory.
  if (::mkdtemp(pattern) == nullptr) return 1;
  work_dir = pattern;

  echo = start_echo(work_dir);
  quorveld_server = start_daemon(work_dir);
  int status = 1;
  if (wait_until_listening(echo.socket_path) && wait_until_listening(quorveld_server.socket_path)) {
    // The daemon gets a moment to settle before its idle memory is recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    daemon_idle_kib = rss_anon_kib(quorveld_server.pid);
    // The benchmark arguments are parsed only after both servers are up.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    status = 0;
  } else {
    std::fprintf(stderr, "servers did not start\n");
  }
  stop(quorveld_server);
  stop(echo);
  // The directory is removed through the shell, with its path in single quotes.
  std::system(("rm -rf '" + work_dir + "'").c_str());
  return status;
}
