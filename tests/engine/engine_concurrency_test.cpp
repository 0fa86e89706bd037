// The Engine's commands overlapping on a multi-threaded runtime: which ones
// wait for each other and which ones must not. The server is told to delay a
// chosen answer; the assertions are about what finished before what, never
// about how long anything took.
#include "engine_fixture.hpp"

#include "support/async.hpp"

#include <algorithm>

namespace quorvel::test {
namespace {

using std::chrono::seconds;

const json kScriptedConfig = {
    {"server_public_key", "c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLi4uLi4="},
    {"endpoint", "127.0.0.1:51820"},
    {"tunnel_ip", "10.66.0.9"},
    {"allowed_ips", "10.66.0.0/24"},
    {"mode_profile", "scripted-profile"},
};

long count(const std::vector<std::string>& calls, const std::string& call) {
  return std::count(calls.begin(), calls.end(), call);
}

long connect_calls(const std::vector<std::string>& calls) {
  return std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.size() > 8 && c.compare(c.size() - 8, 8, "/connect") == 0;
  });
}

template <class T>
T await(std::future<T>& future) {
  if (future.wait_for(seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "a task did not finish";
    std::abort();  // its coroutine still refers to this test's objects
  }
  return future.get();
}

asio::awaitable<ConnState> status_of(std::shared_ptr<Engine> engine) { co_return engine->status(); }

TEST_F(EngineTest, ASlowConnectHoldsUpNeitherStatusNorNodesNorLoginButDisconnectWaitsForIt) {
  log_in();
  ASSERT_TRUE(run_async(engine->connect("fra-1", "gaming")).ok());  // registered now
  const ConnState before = engine->status();

  Runtime runtime(2);
  server.script({{"delay", 3}, {"json", kScriptedConfig}});
  auto slow = start(runtime, engine->connect("nyc-1", "gaming"));
  ASSERT_TRUE(eventually([&] { return connect_calls(calls()) == 2; }));

  auto status = start(runtime, status_of(engine));
  auto nodes = start(runtime, engine->nodes());
  auto login = start(runtime, engine->login("alice", "secret"));
  auto disconnect = start(runtime, engine->disconnect());

  EXPECT_EQ(await(status).node_id, before.node_id) << "status shows the last completed connect";
  auto listed = await(nodes);
  EXPECT_TRUE(listed.ok()) << listed.error().render();
  auto logged_in = await(login);
  EXPECT_TRUE(logged_in.ok()) << logged_in.error().render();
  EXPECT_FALSE(finished(slow)) << "status, nodes and login must not have waited for the connect";
  EXPECT_FALSE(finished(disconnect)) << "a disconnect must wait for the connect before it";

  auto connected = await(slow);
  ASSERT_TRUE(connected.ok()) << connected.error().render();
  EXPECT_EQ(connected->mode, "scripted-profile");
  ASSERT_TRUE(await(disconnect).ok());

  // The disconnect came last, so it decides the record and the interface.
  EXPECT_FALSE(engine->status().connected);
  auto runs = tool_runs();
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(runs.end() - 3, runs.end()),
            (std::vector<std::string>{"awg-quick down " + tunnel_file(), "awg-quick up " + tunnel_file(),
                                      "awg-quick down " + tunnel_file()}));
}

TEST_F(EngineTest, ConnectAndDisconnectNeverRunTheToolAtTheSameTime) {
  log_in();
  ScopedEnv slow_tool("QUORVEL_FAKE_QUICK_SLEEP", "0.3");
  Runtime runtime(2);
  auto connect = start(runtime, engine->connect("fra-1", "gaming"));
  // The connect's first run (down) has begun; the disconnect comes now.
  ASSERT_TRUE(eventually([&] { return tool_runs().size() == 1; }));
  auto disconnect = start(runtime, engine->disconnect());

  ASSERT_TRUE(await(connect).ok());
  auto cleared = await(disconnect);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->connected);
  EXPECT_FALSE(engine->status().connected);
  const std::string down = "awg-quick down " + tunnel_file(), up = "awg-quick up " + tunnel_file();
  EXPECT_EQ(tool_runs(), (std::vector<std::string>{down, up, down}));
}

TEST_F(EngineTest, TwoFirstConnectsRegisterOnceAndALoginDuringTheRegistrationKeepsItsToken) {
  log_in();
  Runtime runtime(2);
  server.script({{"delay", 3}, {"json", {{"id", "device-1"}}}});
  auto first = start(runtime, engine->connect("fra-1", "gaming"));
  auto second = start(runtime, engine->connect("nyc-1", "gaming"));
  ASSERT_TRUE(eventually([&] { return count(calls(), "POST /devices") == 1; }));

  // While the registration is under way, a new login gets its answer.
  server.script({{"json", {{"token", "token-of-the-second-login"}}}});
  auto login = start(runtime, engine->login("alice", "secret"));
  ASSERT_TRUE(eventually([&] { return count(calls(), "POST /login") == 2; }));
  // The server knows no "device-1"; the connect calls get scripted answers.
  server.script({{"times", 2}, {"json", kScriptedConfig}});

  auto a = await(first);
  auto b = await(second);
  auto l = await(login);
  ASSERT_TRUE(a.ok()) << a.error().render();
  ASSERT_TRUE(b.ok()) << b.error().render();
  ASSERT_TRUE(l.ok()) << l.error().render();

  auto all = calls();
  EXPECT_EQ(count(all, "POST /devices"), 1);
  EXPECT_EQ(count(all, "POST /devices/device-1/connect"), 2);
  EXPECT_EQ(stored().token, "token-of-the-second-login");
  EXPECT_EQ(stored().device_id, "device-1");
}

TEST_F(EngineTest, TwoDeviceChecksAtOnceRegisterOnce) {
  // Without connect's own lock in the way: the state-file lock alone must
  // keep the second check from registering again.
  log_in();
  const std::string token = *engine->token();
  Runtime runtime(2);
  server.script({{"delay", 1}, {"json", {{"id", "device-1"}}}});
  auto first = start(runtime, engine->ensure_device(token));
  auto second = start(runtime, engine->ensure_device(token));

  auto a = await(first);
  auto b = await(second);
  ASSERT_TRUE(a.ok()) << a.error().render();
  ASSERT_TRUE(b.ok()) << b.error().render();
  EXPECT_EQ(*a, "device-1");
  EXPECT_EQ(*b, "device-1");
  EXPECT_EQ(count(calls(), "POST /devices"), 1);
  EXPECT_EQ(stored().token, token);
}

}  // namespace
}  // namespace quorvel::test
