// The command table against a real Engine, with the control server and the
// tunnel replaced by scripted stand-ins behind their interfaces.
#include "rpc/dispatch.hpp"

#include "platform/http.hpp"
#include "rpc/protocol.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::rpc {
namespace {

using test::run_async;
using test::TempDir;

constexpr const char* base_url = "http://control.test";

// Answers by "METHOD /path"; anything unscripted is a 404. Records requests.
class ScriptedHttp : public HttpClient {
 public:
  // Keyed by "METHOD /path"; tests replace entries to change an answer between requests.
  std::map<std::string, HttpResponse> replies;
  // Every request in arrival order, the unscripted ones included.
  std::vector<HttpRequest> sent;

  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    std::string key = request.method + " " + request.url.substr(std::string(base_url).size());
    sent.push_back(request);
    auto reply = replies.find(key);
    // sent was appended before the lookup, so a request that gets this 404 still counts.
    if (reply == replies.end()) co_return HttpResponse{404, ""};
    co_return reply->second;
  }

  // at throws on a bad index, and the body is dereferenced, so call this only for requests that
  // carry one.
  Json body_of(std::size_t i) const { return Json::parse(*sent.at(i).body); }
};

// Writes into a vector owned by the fixture, so the calls stay visible after the Engine has taken
// ownership of the tunnel.
class RecordingTunnel : public TunnelBackend {
 public:
  explicit RecordingTunnel(std::vector<std::string>& calls) : calls_(calls) {}
  bool fail_up = false;

  asio::awaitable<Result<void>> up(const std::string&, const ConnectConfig& config) override {
    // Recorded before fail_up is checked, so a failed attempt still appears in the calls.
    calls_.push_back("up " + config.endpoint);
    if (fail_up) co_return Error("awg-quick up failed");
    co_return ok();
  }
  asio::awaitable<Result<void>> down() override {
    calls_.push_back("down");
    co_return ok();
  }

 private:
  // A reference: the vector must outlive this tunnel, which the fixture's member order gives.
  std::vector<std::string>& calls_;
};

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    // The raw pointer is taken before the move so tests can flip fail_up; it stays valid while
    // engine_ owns the tunnel.
    auto tunnel = std::make_unique<RecordingTunnel>(tunnel_calls_);
    tunnel_ = tunnel.get();
    engine_ = std::make_unique<Engine>(ControlClient(http_, base_url), std::move(tunnel), dir_.path(),
                                       KeyPair{"private-key", "public-key"});
    // n2 has no endpoint_host, and the connect reply's mode_profile differs from any requested
    // mode, so tests can tell which one is reported.
    http_->replies["POST /login"] = {200, R"({"token":"tok-1"})"};
    http_->replies["GET /nodes"] = {
        200, R"([{"id":"n1","region":"eu","endpoint_host":"h1"},{"id":"n2","region":"us"}])"};
    http_->replies["POST /devices"] = {200, R"({"id":"dev-1"})"};
    http_->replies["POST /devices/dev-1/connect"] = {
        200, R"({"server_public_key":"spk","endpoint":"h1:51820","tunnel_ip":"10.8.0.2",)"
             R"("allowed_ips":"0.0.0.0/0","mode_profile":"low-latency"})"};
  }

  // The answer line for one request, as the connection would write it.
  std::string run(const Json& request) {
    // Same rule as the protocol: a missing or non-string cmd becomes the empty name.
    std::string cmd = request.is_object() && request.contains("cmd") && request["cmd"].is_string()
                          ? request["cmd"].get<std::string>()
                          : "";
    // run_async drives the dispatch coroutine to its end; outcome_answer renders the Result as one
    // answer line.
    return outcome_answer(run_async(dispatch(*engine_, cmd, request)));
  }

  void log_in() {
    ASSERT_EQ(run({{"cmd", "login"}, {"username", "u"}, {"password", "p"}}), "{\"ok\":true}\n");
    // Cleared so later size checks count only requests made after login.
    http_->sent.clear();
  }

  // Declared before engine_ and destroyed after it, so the state directory and the call vector
  // outlive the Engine.
  TempDir dir_;
  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::vector<std::string> tunnel_calls_;
  RecordingTunnel* tunnel_ = nullptr;
  std::unique_ptr<Engine> engine_;
};

const std::string disconnected =
    "{\"ok\":true,\"status\":{\"connected\":false,\"mode\":null,\"node_id\":null,\"tunnel_ip\":null}}\n";

TEST_F(Dispatch, UnknownCommandsNameWhatWasReceived) {
  // Names must match exactly: case, spaces, names with no command such as "logout", and the empty
  // name are all unknown, and none reaches the server or the tunnel.
  for (const char* name : {"STATUS", " status", "status ", "Status", "logout", ""}) {
    EXPECT_EQ(outcome_answer(run_async(dispatch(*engine_, name, Json{{"cmd", name}}))),
              std::string("{\"error\":\"unknown cmd: ") + name + "\",\"ok\":false}\n");
  }
  EXPECT_TRUE(http_->sent.empty());
  EXPECT_TRUE(tunnel_calls_.empty());
}

TEST_F(Dispatch, WithoutLoginStatusAndDisconnectWorkNodesAndConnectDoNot) {
  EXPECT_EQ(run({{"cmd", "status"}}), disconnected);
  EXPECT_EQ(run({{"cmd", "nodes"}}), "{\"error\":\"not logged in\",\"ok\":false}\n");
  EXPECT_EQ(run({{"cmd", "connect"}, {"node_id", "n1"}}), "{\"error\":\"not logged in\",\"ok\":false}\n");
  EXPECT_TRUE(http_->sent.empty());
  // disconnect needs no login and still calls down on the tunnel.
  EXPECT_EQ(run({{"cmd", "disconnect"}}), disconnected);
  EXPECT_EQ(tunnel_calls_, std::vector<std::string>{"down"});
}

TEST_F(Dispatch, LoginStoresTheTokenAndAnswersWithoutIt) {
  std::string answer = run({{"cmd", "login"}, {"username", "alice"}, {"password", "s3cret"}});
  EXPECT_EQ(answer, "{\"ok\":true}\n");
  ASSERT_EQ(http_->sent.size(), 1u);
  EXPECT_EQ(http_->body_of(0), (Json{{"password", "s3cret"}, {"username", "alice"}}));
  // The token is persisted to the state directory and read back with load.
  EXPECT_EQ(load(dir_.path()).token, "tok-1");
}

TEST_F(Dispatch, MembersThatAreNotStringsTakeTheirDefaults) {
  // A number, null or object in place of a string is sent as "".
  EXPECT_EQ(run({{"cmd", "login"}, {"username", 42}, {"password", nullptr}}), "{\"ok\":true}\n");
  EXPECT_EQ(run({{"cmd", "login"}, {"username", {{"a", 1}}}}), "{\"ok\":true}\n");
  ASSERT_EQ(http_->sent.size(), 2u);
  EXPECT_EQ(http_->body_of(0), (Json{{"password", ""}, {"username", ""}}));
  EXPECT_EQ(http_->body_of(1), (Json{{"password", ""}, {"username", ""}}));

  http_->sent.clear();
  // mode 5 is not a string, so the default "gaming" is sent, with node_id "". Registering the
  // device comes first, hence at least two requests with connect last.
  run({{"cmd", "connect"}, {"mode", 5}});
  ASSERT_GE(http_->sent.size(), 2u);
  EXPECT_EQ(http_->body_of(http_->sent.size() - 1), (Json{{"mode", "gaming"}, {"node_id", ""}}));
}

TEST_F(Dispatch, FailedLoginKeepsTheStoredToken) {
  log_in();
  // The 401 answer is turned into an error naming the status; the stored token from before stays.
  http_->replies["POST /login"] = {401, ""};
  EXPECT_EQ(run({{"cmd", "login"}, {"username", "u"}, {"password", "wrong"}}),
            "{\"error\":\"login failed: 401 Unauthorized\",\"ok\":false}\n");
  EXPECT_EQ(load(dir_.path()).token, "tok-1");
}

TEST_F(Dispatch, NodesInServerOrderWithNullForNoEndpoint) {
  log_in();
  // Nodes keep the server's order, their keys come out sorted, and a missing endpoint_host becomes
  // null.
  EXPECT_EQ(run({{"cmd", "nodes"}}),
            "{\"nodes\":[{\"endpoint_host\":\"h1\",\"id\":\"n1\",\"region\":\"eu\"},"
            "{\"endpoint_host\":null,\"id\":\"n2\",\"region\":\"us\"}],\"ok\":true}\n");
}

TEST_F(Dispatch, ConnectReportsTheServersProfileAndDisconnectClears) {
  log_in();
  // The status reports the server's mode_profile "low-latency", while the request body carries the
  // requested "streaming".
  EXPECT_EQ(run({{"cmd", "connect"}, {"node_id", "n1"}, {"mode", "streaming"}}),
            "{\"ok\":true,\"status\":{\"connected\":true,\"mode\":\"low-latency\",\"node_id\":\"n1\","
            "\"tunnel_ip\":\"10.8.0.2\"}}\n");
  EXPECT_EQ(http_->body_of(http_->sent.size() - 1), (Json{{"mode", "streaming"}, {"node_id", "n1"}}));
  EXPECT_EQ(run({{"cmd", "status"}}),
            "{\"ok\":true,\"status\":{\"connected\":true,\"mode\":\"low-latency\",\"node_id\":\"n1\","
            "\"tunnel_ip\":\"10.8.0.2\"}}\n");
  EXPECT_EQ(run({{"cmd", "disconnect"}}), disconnected);
  EXPECT_EQ(run({{"cmd", "status"}}), disconnected);
  // The tunnel received the endpoint from the connect reply, then one down.
  EXPECT_EQ(tunnel_calls_, (std::vector<std::string>{"up h1:51820", "down"}));
}

TEST_F(Dispatch, FailedTunnelLeavesTheStateAsItWas) {
  log_in();
  // up fails after the server has answered connect; the error is returned and status still reads
  // disconnected.
  tunnel_->fail_up = true;
  EXPECT_EQ(run({{"cmd", "connect"}, {"node_id", "n1"}}), "{\"error\":\"awg-quick up failed\",\"ok\":false}\n");
  EXPECT_EQ(run({{"cmd", "status"}}), disconnected);
}

TEST_F(Dispatch, LoginKeepsTheDeviceSoConnectDoesNotRegisterAgain) {
  log_in();
  run({{"cmd", "connect"}, {"node_id", "n1"}});
  log_in();
  run({{"cmd", "connect"}, {"node_id", "n1"}});
  // The second connect made a single request, to dev-1's connect path, so logging in again kept
  // the device id and skipped registration.
  ASSERT_EQ(http_->sent.size(), 1u);
  EXPECT_EQ(http_->sent[0].url, std::string(base_url) + "/devices/dev-1/connect");
  EXPECT_EQ(load(dir_.path()).device_id, "dev-1");
}

}  // namespace
}  // namespace quorvel::rpc
