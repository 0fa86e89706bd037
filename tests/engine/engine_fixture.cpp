/*
 * Implements EngineTest's helpers: building the Engine against the local control server, logging
 * in, and reading back what the server and the fake tools recorded. Requests come from
 * server.requests() as JSON objects and tool runs from the fake log at log_path; eventually polls
 * any such reading until it holds.
 */
#include "engine_fixture.hpp"

#include "client/control_client.hpp"
#include "platform/http.hpp"
#include "support/async.hpp"
#include "tunnel/awg/awg_tunnel.hpp"

#include <thread>

namespace quorvel::test {

std::shared_ptr<Engine> EngineTest::make_engine(std::unique_ptr<TunnelBackend> tunnel) {
  // The engine's HTTP client must reach the local server directly.
  std::vector<std::unique_ptr<ScopedEnv>> no_proxy;
  // no_proxy lives until the function returns, so both spellings of each proxy variable stay unset
  // while the HTTP client and the Engine are built.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    no_proxy.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  ControlClient client(HttpClient::create(HttpSettings{}), server.url());
  return std::make_shared<Engine>(std::move(client), std::move(tunnel), state_dir,
                                  KeyPair{kDevicePrivateKey, kFakePublicKey});
}

void EngineTest::log_in() {
  auto result = run_async(engine->login("alice", "secret"));
  ASSERT_TRUE(result.ok()) << result.error().render();
}

std::vector<std::string> EngineTest::calls() {
  std::vector<std::string> out;
  // Each recorded request becomes "METHOD path", for example "POST /login".
  for (const auto& request : server.requests()) {
    out.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
  }
  return out;
}

std::vector<std::string> EngineTest::tool_runs() const {
  std::vector<std::string> out;
  for (const auto& run : read_fake_log(log_path)) out.push_back(run.command());
  return out;
}

// Checks every 10 ms for up to 20 s. A last check after the deadline lets a condition that became
// true at the very end still count.
bool EngineTest::eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Saves through the state module itself; a failed save stops the helper and reports the rendered
// error.
void write_state(const std::string& state_dir, const ClientState& state) {
  auto saved = save(state_dir, state);
  ASSERT_TRUE(saved.ok()) << saved.error().render();
}

}  // namespace quorvel::test
