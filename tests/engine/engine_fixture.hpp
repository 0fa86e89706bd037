// An Engine wired to a local control server (a child of the test, on a port
// the system picked), a state directory of its own, and the recording fakes
// of the tunnel tools, plus the helpers the engine tests share.
#pragma once

#include "support/control_server.hpp"
#include "engine/engine.hpp"
#include "platform/runtime.hpp"
#include "state/state.hpp"
#include "support/environment.hpp"
#include "support/fake_log.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/awg/awg_tunnel.hpp"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

inline constexpr const char* kDevicePrivateKey = "cHJpdmF0ZS1rZXktb2YtdGhpcy1kZXZpY2UuLi4uLi4=";
// The profile name the server puts into every connect answer, whatever mode
// was asked for.
inline constexpr const char* kServerProfile = "server-chosen-profile";

class EngineTest : public ::testing::Test {
 protected:
  TempDir temp;
  const std::string state_dir = temp / "state";
  const std::string config_dir = temp / "awg";
  const std::string log_path = temp / "tool-runs.log";
  ScopedEnv path{"PATH", path_with_fakes()};
  ScopedEnv log{"QUORVEL_FAKE_LOG", log_path};
  ScopedEnv up_exit{"QUORVEL_FAKE_QUICK_UP_EXIT", std::nullopt};
  ScopedEnv tool_sleep{"QUORVEL_FAKE_QUICK_SLEEP", std::nullopt};
  LocalControlServer server{LocalControlServer::Options{.tls = false, .args = {"--mode-profile", kServerProfile}}};
  std::shared_ptr<Engine> engine = make_engine(std::make_unique<AwgTunnel>("qv-test", config_dir));

  std::shared_ptr<Engine> make_engine(std::unique_ptr<TunnelBackend> tunnel);

  // Logs in as the server's default account; fails the test otherwise.
  void log_in();
  ClientState stored() const { return load(state_dir); }
  // "METHOD path" of every request the server has seen, oldest first.
  std::vector<std::string> calls();
  // The tool runs so far, as "awg-quick up /path".
  std::vector<std::string> tool_runs() const;
  std::string tunnel_file() const { return config_dir + "/qv-test.conf"; }
  // Polls until `done` holds; false when it did not within 20 s.
  static bool eventually(const std::function<bool()>& done);
};

// Starts `task` on a worker of `runtime`; its result arrives in the future.
template <class T>
std::future<T> start(Runtime& runtime, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // Result<T> has no empty state, so the result is handed over from inside
  // the task rather than through the completion handler.
  auto deliver = [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
    out->set_value(co_await std::move(inner));
  };
  asio::co_spawn(runtime.next_worker(), deliver(std::move(task), promise), [promise](std::exception_ptr failure) {
    if (failure) promise->set_exception(failure);
  });
  return future;
}

template <class T>
bool finished(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A state file with exactly these fields.
void write_state(const std::string& state_dir, const ClientState& state);

}  // namespace quorvel::test
