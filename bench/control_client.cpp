// Time per list_nodes call against the local control server, sequential, on
// one pooled connection; beside it the curl command-line tool doing the same
// GET 1,000 times in one process (it reuses its connection too).
//
//   bench_control_client --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Both talk to the same Python server, so the server's own time is in both
// figures; the difference is the client's.
#include "client/control_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel {
namespace {

constexpr int kCalls = 1000;

// The control server as a child of this process, ended by its pid.
class ServerProcess {
 public:
  ServerProcess() {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = QUORVEL_SOURCE_DIR "/tools/control-server/control_server.py";
    const char* argv[] = {"python3", script.c_str(), "--port", "0", nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // First line: "listening on http://127.0.0.1:PORT".
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) std::abort();
    url_ = line.substr(prefix.size());
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

ServerProcess& server() {
  static ServerProcess instance;
  return instance;
}

template <class T>
T run_on(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> result;
  auto store = [&](asio::awaitable<T> inner) -> asio::awaitable<void> { result.emplace(co_await std::move(inner)); };
  asio::co_spawn(context, store(std::move(task)), asio::detached);
  context.run();
  context.restart();
  return std::move(*result);
}

std::string login_token(ControlClient& client, asio::io_context& context) {
  auto token = run_on(context, client.login("alice", "secret"));
  if (!token) std::abort();
  return *token;
}

void BM_ControlClientListNodes(benchmark::State& state) {
  asio::io_context context;
  ControlClient client(HttpClient::create(HttpSettings{}), server().url());
  std::string token = login_token(client, context);
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto nodes = run_on(context, client.list_nodes(token));
      if (!nodes || nodes->size() != 2) state.SkipWithError("list_nodes failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCalls), benchmark::Counter::kIsRate |
                                                                               benchmark::Counter::kInvert);
}

void BM_CurlToolListNodes(benchmark::State& state) {
  asio::io_context context;
  ControlClient client(HttpClient::create(HttpSettings{}), server().url());
  std::string token = login_token(client, context);
  // The token goes to curl in a config file, not on its command line.
  char config_path[] = "/tmp/quorvel-bench-curl-XXXXXX";
  int fd = ::mkstemp(config_path);
  ::close(fd);
  {
    std::ofstream config(config_path);
    config << "silent\nheader = \"Authorization: Bearer " << token << "\"\n";
    for (int i = 0; i < kCalls; ++i) config << "url = \"" << server().url() << "/nodes\"\noutput = \"/dev/null\"\n";
  }
  const char* argv[] = {"curl", "-K", config_path, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("curl could not be started");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  ::unlink(config_path);
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCalls), benchmark::Counter::kIsRate |
                                                                               benchmark::Counter::kInvert);
}

BENCHMARK(BM_ControlClientListNodes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CurlToolListNodes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
