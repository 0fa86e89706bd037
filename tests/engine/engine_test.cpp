// The Engine's commands one at a time, against the local control server and
// the tool fakes: what each sends, what it stores, what it records, and what
// a failure at each step leaves behind.
#include "engine_fixture.hpp"

#include "client/control_client.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "support/async.hpp"

#include <algorithm>
#include <csignal>
#include <sys/resource.h>

namespace quorvel::test {
namespace {

// Compares only connected, node_id, mode and tunnel_ip, so two states count as the same when these
// four fields match.
bool same(const ConnState& a, const ConnState& b) {
  return a.connected == b.connected && a.node_id == b.node_id && a.mode == b.mode && a.tunnel_ip == b.tunnel_ip;
}

// Renders a state as JSON text, so that a failed expectation prints the whole record.
std::string describe(const ConnState& s) { return write_json(to_json(s)); }

// With no state file, token() already reports "not logged in", and nodes() and connect() return
// that same error.
TEST_F(EngineTest, WithoutAStateFileNodesAndConnectAreRefusedBeforeAnyNetworkCall) {
  EXPECT_EQ(engine->token().error().render(), "not logged in");

  auto nodes = run_async(engine->nodes());
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().render(), "not logged in");
  auto connected = run_async(engine->connect("fra-1", "gaming"));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().render(), "not logged in");

  // An empty request log and an empty tool log show that the refusal comes before any HTTP call
  // and before any tunnel command.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(tool_runs().empty());
  EXPECT_TRUE(same(engine->status(), ConnState{}));

  // Status and disconnect need no login.
  auto disconnected = run_async(engine->disconnect());
  ASSERT_TRUE(disconnected.ok());
  EXPECT_TRUE(same(*disconnected, ConnState{}));
  // Disconnect runs awg-quick down on the tunnel file once, even though nothing was brought up,
  // and reports the empty state.
  EXPECT_EQ(tool_runs(), (std::vector<std::string>{"awg-quick down " + tunnel_file()}));
}

TEST_F(EngineTest, AnEmptyStoredTokenCountsAsLoggedIn) {
  // A stored token that is an empty string, with no device identifier.
  write_state(state_dir, ClientState{std::string(), std::nullopt});
  ASSERT_TRUE(engine->token().ok());
  EXPECT_EQ(*engine->token(), "");

  // The server knows no such token; the point is that the call is made.
  auto nodes = run_async(engine->nodes());
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().render(), "list_nodes failed: 401 Unauthorized");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The empty token is sent as it is, so the header is "Bearer" followed by one space and nothing
  // else.
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer ");
}

TEST_F(EngineTest, NodesComeInTheServersOrderWithTheStoredToken) {
  log_in();
  auto nodes = run_async(engine->nodes());
  ASSERT_TRUE(nodes.ok()) << nodes.error().render();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].id, "fra-1");
  EXPECT_EQ((*nodes)[0].endpoint_host, "fra1.example.test");
  EXPECT_EQ((*nodes)[1].id, "nyc-1");
  EXPECT_EQ((*nodes)[1].endpoint_host, std::nullopt);
  // The token sent is the one read back from the state file that log_in() wrote.
  EXPECT_EQ(header(server.requests().back(), "Authorization"), "Bearer " + *stored().token);
}

TEST_F(EngineTest, FirstConnectRegistersOnceAndLaterConnectsReuseTheIdentifier) {
  log_in();
  auto first = run_async(engine->connect("fra-1", "gaming"));
  ASSERT_TRUE(first.ok()) << first.error().render();
  // The first connect registers the device and saves the identifier it gets back into the state
  // file.
  ASSERT_TRUE(stored().device_id.has_value());
  const std::string device_id = *stored().device_id;
  EXPECT_FALSE(device_id.empty());

  auto second = run_async(engine->connect("nyc-1", "streaming"));
  ASSERT_TRUE(second.ok()) << second.error().render();

  const std::string connect_path = "POST /devices/" + device_id + "/connect";
  // One login, one registration, and then the same connect path twice; a second registration would
  // add another "POST /devices" to this list.
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /login", "POST /devices", connect_path, connect_path}));
  auto requests = server.requests();
  // The registration body carries a fixed device name and the public key of the engine's KeyPair.
  EXPECT_EQ(requests[1]["body"], std::string(R"({"name":"quorvel-client","wg_public_key":")") + kFakePublicKey + "\"}");
  EXPECT_EQ(requests[2]["body"], R"({"mode":"gaming","node_id":"fra-1"})");
  EXPECT_EQ(requests[3]["body"], R"({"mode":"streaming","node_id":"nyc-1"})");

  // The tunnel came up twice, each time after taking the old one down, with
  // the device's key and the address the server handed out.
  const std::string down = "awg-quick down " + tunnel_file(), up = "awg-quick up " + tunnel_file();
  // Every connect takes the tunnel down before bringing it up, the first connect included.
  EXPECT_EQ(tool_runs(), (std::vector<std::string>{down, up, down, up}));
  std::string file = read_text_file(tunnel_file());
  EXPECT_NE(file.find(std::string("PrivateKey = ") + kDevicePrivateKey + "\n"), std::string::npos) << file;
  EXPECT_NE(file.find("Address = 10.66.0.2/32\n"), std::string::npos) << file;
}

TEST_F(EngineTest, TheRecordCarriesTheServersProfileNotTheRequestedMode) {
  log_in();
  auto result = run_async(engine->connect("fra-1", "gaming"));
  ASSERT_TRUE(result.ok()) << result.error().render();
  // The mode stored is kServerProfile, the profile from the server's answer, while the request
  // asked for "gaming".
  ConnState expected{true, "fra-1", kServerProfile, "10.66.0.2"};
  EXPECT_TRUE(same(*result, expected)) << describe(*result);
  EXPECT_TRUE(same(engine->status(), expected)) << describe(engine->status());

  auto cleared = run_async(engine->disconnect());
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(same(*cleared, ConnState{}));
  EXPECT_TRUE(same(engine->status(), ConnState{}));
}

TEST_F(EngineTest, ARegistrationSavedBeforeAFailingConnectCallStaysSaved) {
  log_in();
  auto result = run_async(engine->connect("no-such-node", "gaming"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().render(), "connect failed: 404 Not Found");
  // The device identifier was saved before the failing connect call, so it survives the 404.
  ASSERT_TRUE(stored().device_id.has_value());
  EXPECT_TRUE(same(engine->status(), ConnState{}));
  // No tool ran, so the tunnel is never touched when the server refuses the connect.
  EXPECT_TRUE(tool_runs().empty());

  ASSERT_TRUE(run_async(engine->connect("fra-1", "gaming")).ok());
  auto all = calls();
  // Across both connects there is exactly one registration, which shows that the saved identifier
  // was reused.
  EXPECT_EQ(std::count(all.begin(), all.end(), "POST /devices"), 1);
}

TEST_F(EngineTest, AFailingUpLeavesThePreviousRecord) {
  log_in();
  auto first = run_async(engine->connect("fra-1", "gaming"));
  ASSERT_TRUE(first.ok()) << first.error().render();

  // For this scope the awg-quick fake exits with status 1 on "up".
  ScopedEnv failing_up("QUORVEL_FAKE_QUICK_UP_EXIT", "1");
  auto second = run_async(engine->connect("nyc-1", "gaming"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().render(), "awg-quick up failed");
  // The record is replaced only after "up" succeeds, so status still shows the first connection.
  EXPECT_TRUE(same(engine->status(), *first)) << describe(engine->status());
}

TEST_F(EngineTest, WithoutTheToolConnectGivesTheSystemErrorAndDisconnectStillSucceeds) {
  log_in();
  TempDir empty_bin;
  ScopedEnv bare_path("PATH", empty_bin.path());

  auto result = run_async(engine->connect("fra-1", "gaming"));
  ASSERT_FALSE(result.ok());
  // The tool cannot be started, so the error is the OS error for a missing file (errno 2), and the
  // state stays empty.
  EXPECT_EQ(result.error().render(), "No such file or directory (os error 2)");
  EXPECT_TRUE(same(engine->status(), ConnState{}));
  // Disconnect reports success even though awg-quick cannot be found on PATH.
  EXPECT_TRUE(run_async(engine->disconnect()).ok());
}

// A backend that does what it is told, for failures the real one never has.
class ScriptedTunnel : public TunnelBackend {
 public:
  // up() always succeeds, and down() fails only when a message was given.
  explicit ScriptedTunnel(std::optional<std::string> down_error) : down_error_(std::move(down_error)) {}
  asio::awaitable<Result<void>> up(const std::string&, const ConnectConfig&) override { co_return ok(); }
  asio::awaitable<Result<void>> down() override {
    // The error wraps a cause, which renders as "message: cause", as checked below.
    if (down_error_) co_return Error(*down_error_, Error("cause of the refusal"));
    co_return ok();
  }

 private:
  std::optional<std::string> down_error_;
};

TEST_F(EngineTest, AFailingDownIsPassedOnUnchangedAndLeavesTheRecord) {
  // Replaces the fixture's engine with one whose tunnel refuses to go down.
  engine = make_engine(std::make_unique<ScriptedTunnel>("tunnel refused to go down"));
  log_in();
  auto connected = run_async(engine->connect("fra-1", "gaming"));
  ASSERT_TRUE(connected.ok()) << connected.error().render();

  auto result = run_async(engine->disconnect());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().render(), "tunnel refused to go down: cause of the refusal");
  // A failed disconnect keeps the connected record.
  EXPECT_TRUE(same(engine->status(), *connected));
}

TEST_F(EngineTest, LoginReplacesTheTokenAndKeepsTheDeviceIdentifier) {
  // Pre-existing state holds both a token and a device identifier.
  write_state(state_dir, ClientState{"token-from-before", "device-kept"});
  log_in();
  ASSERT_TRUE(stored().token.has_value());
  EXPECT_NE(*stored().token, "token-from-before");
  EXPECT_EQ(stored().device_id, "device-kept");

  // A refused login changes neither the device identifier nor the token from the login before it.
  auto refused = run_async(engine->login("alice", "wrong password"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().render(), "login failed: 401 Unauthorized");
  EXPECT_EQ(stored().device_id, "device-kept");
  EXPECT_NE(*stored().token, "token-from-before");
}

// Files this process writes may not grow past `bytes` while it lives; a
// write beyond gives EFBIG instead of the signal. Mode bits do not stop root,
// and this keeps the old state file readable while the new one cannot be
// written.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the soft limit is lowered, so an over-limit write fails with EFBIG
  // and does not kill the test process; the hard limit is copied unchanged.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the limit first and the handler second, so the signal stays ignored until writes may
  // grow again.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  // The file size limit saved by the constructor and put back by the destructor.
  rlimit previous_{};
  // The SIGXFSZ handler in place before the constructor ran.
  void (*previous_handler_)(int) = SIG_DFL;
};

TEST_F(EngineTest, AFailingSaveOfTheLoginIsReportedAndTheOldTokenStays) {
  log_in();
  const auto before = stored();
  ASSERT_TRUE(before.token.has_value());

  Result<void> result = ok();
  {
    // With a 1-byte limit, the new state file cannot be written; the block ends the limit before
    // the checks below read any files.
    FileSizeLimit no_room(1);
    result = run_async(engine->login("alice", "secret"));
  }
  ASSERT_FALSE(result.ok());
  // EFBIG is errno 27, which renders as "File too large".
  EXPECT_EQ(result.error().render(), "File too large (os error 27)");
  EXPECT_EQ(engine->token().value(), *before.token);
  // The server accepted the second login, so the error comes from saving the state, after the
  // network call.
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /login", "POST /login"})) << "the server did log in";
}

TEST_F(EngineTest, ALoginThatCannotCreateTheStateDirectoryReportsItAndStaysLoggedOut) {
  // A regular file where the state directory's parent should be.
  write_text_file(temp / "a-file", "not a directory");
  // The engine's state directory is "state" under that file, so creating it must fail.
  auto blocked = std::make_shared<Engine>(
      ControlClient(HttpClient::create(HttpSettings{}), server.url()), std::make_unique<ScriptedTunnel>(std::nullopt),
      temp / "a-file/state", KeyPair{kDevicePrivateKey, kFakePublicKey});

  auto result = run_async(blocked->login("alice", "secret"));
  ASSERT_FALSE(result.ok());
  // Creating the directory fails with ENOTDIR (errno 20), and nothing is stored, so the engine
  // still reports "not logged in".
  EXPECT_EQ(result.error().render(), "Not a directory (os error 20)");
  EXPECT_EQ(blocked->token().error().render(), "not logged in");
}

}  // namespace
}  // namespace quorvel::test
