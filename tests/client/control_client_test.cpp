// ControlClient against the local control server: what goes on the wire,
// how statuses and bodies are read, and how failures read.
#include "client/control_client.hpp"
#include "support/control_server.hpp"
#include "support/async.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace quorvel {
namespace {

using test::header;
using test::json;
using test::LocalControlServer;
using test::run_async;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A call's result as one comparable text: "ok: <value>" or "error: <chain>".
std::string outcome(const Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error().render(); }
// Each node adds " id/region/host" with "-" for a missing host; an empty list yields "ok:" with no
// trailing space.
std::string outcome(const Result<std::vector<NodeInfo>>& r) {
  if (!r) return "error: " + r.error().render();
  std::string out = "ok:";
  for (const auto& n : *r) out += " " + n.id + "/" + n.region + "/" + n.endpoint_host.value_or("-");
  return out;
}
// Fields are joined by single spaces in a fixed order, so a wrong field or order shows in one
// string comparison.
std::string outcome(const Result<ConnectConfig>& r) {
  if (!r) return "error: " + r.error().render();
  return "ok: " + r->server_public_key + " " + r->endpoint + " " + r->tunnel_ip + " " + r->allowed_ips + " " +
         r->mode_profile;
}

using Call = std::function<asio::awaitable<std::string>(ControlClient&)>;

// The lambda's captures live in the std::function, not in the coroutine frame, so the Call must
// outlive the awaitable it returns; run keeps it alive through run_async.
Call login(std::string user, std::string password) {
  return [=](ControlClient& c) -> asio::awaitable<std::string> { co_return outcome(co_await c.login(user, password)); };
}
Call list_nodes(std::string token) {
  return [=](ControlClient& c) -> asio::awaitable<std::string> { co_return outcome(co_await c.list_nodes(token)); };
}
Call register_device(std::string token, std::string name, std::string key) {
  return [=](ControlClient& c) -> asio::awaitable<std::string> {
    co_return outcome(co_await c.register_device(token, name, key));
  };
}
Call connect(std::string token, std::string device, std::string node, std::string mode) {
  return [=](ControlClient& c) -> asio::awaitable<std::string> {
    co_return outcome(co_await c.connect(token, device, node, mode));
  };
}

// The second node has no endpoint_host, which the nodes outcome renders as "-".
const json kNodes = json::parse(R"([{"id":"n1","region":"eu","endpoint_host":"h1"},{"id":"n2","region":"us"}])");
// All five fields of a connect answer; the body tests drop one of them to show it is required.
const json kConfig = json::parse(
    R"({"server_public_key":"SPK","endpoint":"1.2.3.4:51820","tunnel_ip":"10.8.0.2","allowed_ips":"0.0.0.0/0","mode_profile":"gaming"})");

class ControlClientTest : public ::testing::Test {
 protected:
  // Each run builds a fresh ControlClient on the shared HttpClient, by default pointed at the
  // local server.
  std::string run(const Call& call) { return run(call, server.url()); }
  std::string run(const Call& call, const std::string& base) {
    ControlClient client(http, base);
    return run_async(call(client));
  }

  LocalControlServer server;
  // Default settings; the timeout and proxy tests in the HttpClient suite vary them instead.
  std::shared_ptr<HttpClient> http = HttpClient::create(HttpSettings{});
};

// --- Request form ------------------------------------------------------------

struct FormCase {
  const char* name;
  Call call;
  const char* method;
  const char* path;
  // nullopt means the header must be absent, not merely empty.
  std::optional<std::string> authorization;
  std::optional<std::string> body;  // exact bytes; nullopt: no body at all
};

// Bodies show the keys in alphabetical order (password before username, mode before node_id),
// non-ASCII text passed through, and line feed and 0x01 escaped; an empty token still sends
// "Bearer " with the trailing space.
TEST_F(ControlClientTest, EachCallSendsExactlyItsMethodPathHeadersAndBody) {
  const FormCase cases[] = {
      {"login", login("alice", "secret"), "POST", "/login", std::nullopt,
       R"({"password":"secret","username":"alice"})"},
      {"login with empty texts", login("", ""), "POST", "/login", std::nullopt, R"({"password":"","username":""})"},
      {"login with characters to escape", login("a\"b\\c", "p\u00e4ss\nword\x01"), "POST", "/login", std::nullopt,
       "{\"password\":\"p\u00e4ss\\nword\\u0001\",\"username\":\"a\\\"b\\\\c\"}"},
      {"list_nodes", list_nodes("tok-1"), "GET", "/nodes", "Bearer tok-1", std::nullopt},
      {"list_nodes with empty token", list_nodes(""), "GET", "/nodes", "Bearer ", std::nullopt},
      {"register_device", register_device("tok-2", "quorvel-client", "PUBKEY+/="), "POST", "/devices",
       "Bearer tok-2", R"({"name":"quorvel-client","wg_public_key":"PUBKEY+/="})"},
      {"connect", connect("tok-3", "dev-9", "fra-1", "gaming"), "POST", "/devices/dev-9/connect", "Bearer tok-3",
       R"({"mode":"gaming","node_id":"fra-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script({{"status", 500}});  // the answer does not matter here
    run(c.call);
    // back() is the request this case just sent, since requests accumulate over the loop.
    json request = server.requests().back();
    EXPECT_EQ(request["method"], c.method);
    EXPECT_EQ(request["target"], c.path);
    EXPECT_EQ(header(request, "Authorization"), c.authorization);
    EXPECT_EQ(header(request, "Accept"), "*/*");
    EXPECT_EQ(header(request, "User-Agent"), std::nullopt);
    EXPECT_EQ(header(request, "Accept-Encoding"), std::nullopt);
    EXPECT_EQ(header(request, "Expect"), std::nullopt);
    // Content-Type is sent only together with a body.
    EXPECT_EQ(header(request, "Content-Type"),
              c.body ? std::optional<std::string>("application/json") : std::nullopt);
    // A request without a body is recorded with an empty body.
    EXPECT_EQ(request["body"], c.body.value_or(""));
    // Nothing beyond what is listed above, Host and Content-Length.
    for (const auto& pair : request["headers"]) {
      EXPECT_THAT((std::vector<std::string>{"Host", "Accept", "Authorization", "Content-Type", "Content-Length"}),
                  ::testing::Contains(pair[0].get<std::string>()));
    }
  }
}

// The path is appended to the base as plain text: a trailing slash gives "//login", and a base
// path such as "/api" is kept in front.
TEST_F(ControlClientTest, BaseUrlIsUsedAsTextSoATrailingSlashDoublesIt) {
  run(login("alice", "secret"), server.url() + "/");
  run(list_nodes("t"), server.url() + "/");
  run(connect("t", "d", "n", "m"), server.url() + "/api");
  auto requests = server.requests();
  EXPECT_EQ(requests[0]["target"], "//login");
  EXPECT_EQ(requests[1]["target"], "//nodes");
  EXPECT_EQ(requests[2]["target"], "/api/devices/d/connect");
}

// The device id is percent-encoded as one path segment: '/', '?', '=', '#', '%' and space are
// encoded, and "." and ".." become %2E forms so no dot segment can climb out of /devices; an empty
// id leaves "//".
TEST_F(ControlClientTest, DeviceIdentifierStaysOneSegmentOfTheConnectPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"dev-1", "/devices/dev-1/connect"},
      {"", "/devices//connect"},
      {"a/b", "/devices/a%2Fb/connect"},
      {"../../login", "/devices/..%2F..%2Flogin/connect"},
      {"..", "/devices/%2E%2E/connect"},
      {".", "/devices/%2E/connect"},
      {"x?y=1#frag", "/devices/x%3Fy%3D1%23frag/connect"},
      {"100%", "/devices/100%25/connect"},
      {"dev.1 two", "/devices/dev.1%20two/connect"},
  };
  for (const auto& [id, path] : cases) {
    SCOPED_TRACE(id);
    // A valid config answer, so every case must succeed and only the target differs.
    server.script({{"json", kConfig}});
    EXPECT_THAT(run(connect("t", id, "n", "m")), StartsWith("ok: "));
    EXPECT_EQ(server.requests().back()["target"], path);
  }
}

// --- Status handling ---------------------------------------------------------

TEST_F(ControlClientTest, OnlyTwoHundredsSucceedAndOthersNameTheStatus) {
  // good_body would decode, so only the status decides success.
  struct CallInfo {
    const char* name;
    Call call;
    json good_body;
  };
  const CallInfo calls[] = {
      {"login", login("u", "p"), {{"token", "T"}}},
      {"list_nodes", list_nodes("t"), kNodes},
      {"register_device", register_device("t", "n", "k"), {{"id", "D"}}},
      {"connect", connect("t", "d", "n", "m"), kConfig},
  };
  // Any 2xx status, including 201 and 299, succeeds; anything else fails as "<code> <reason>",
  // with "<unknown status code>" when no reason is known, as for 599.
  const std::pair<int, const char*> statuses[] = {
      {200, nullptr},
      {201, nullptr},
      {299, nullptr},
      {300, "300 Multiple Choices"},
      {304, "304 Not Modified"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& call : calls) {
    for (const auto& [status, failure] : statuses) {
      SCOPED_TRACE(std::string(call.name) + " " + std::to_string(status));
      server.script({{"status", status}, {"json", call.good_body}});
      std::string result = run(call.call);
      if (failure == nullptr) {
        EXPECT_THAT(result, StartsWith("ok: "));
      } else {
        // The body is not looked at, even though it would decode.
        EXPECT_EQ(result, std::string("error: ") + call.name + " failed: " + failure);
      }
    }
  }
}

TEST_F(ControlClientTest, RedirectsAreFollowedBeforeTheStatusIsRead) {
  // Scripts are consumed in order: the first answers with a redirect, the second serves the
  // redirected target.
  server.script({{"status", 302}, {"headers", {{"Location", "/elsewhere/nodes"}}}});
  server.script({{"json", kNodes}});
  EXPECT_EQ(run(list_nodes("t")), "ok: n1/eu/h1 n2/us/-");
  auto requests = server.requests();
  // Two requests: the original one and the followed redirect.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["target"], "/elsewhere/nodes");
}

// --- Bodies --------------------------------------------------------------------

struct BodyCase {
  const char* name;
  Call call;
  std::string body;
  ::testing::Matcher<std::string> result;
};

// login and register_device read one string field and yield empty text when it is missing, not a
// string, or the body is not an object; list_nodes requires a top-level array whose entries have
// id and region; connect requires all five fields; an empty or broken body fails to decode.
TEST_F(ControlClientTest, BodiesAreDecodedOrFailAsDecodingErrors) {
  // Common prefix of every decoding failure; the detail after it names the problem, such as a
  // missing field.
  const std::string decode = "error: error decoding response body: ";
  const BodyCase cases[] = {
      {"login token", login("u", "p"), R"({"token":"abc","extra":1})", "ok: abc"},
      {"login without token", login("u", "p"), "{}", "ok: "},
      {"login with a number token", login("u", "p"), R"({"token":5})", "ok: "},
      {"login with an array", login("u", "p"), R"(["token"])", "ok: "},
      {"login with null", login("u", "p"), "null", "ok: "},
      {"login with an empty body", login("u", "p"), "", StartsWith(decode)},
      {"login with broken JSON", login("u", "p"), R"({"token":)", StartsWith(decode)},
      {"register id", register_device("t", "n", "k"), R"({"id":"dev-7"})", "ok: dev-7"},
      {"register without id", register_device("t", "n", "k"), R"({"name":"x"})", "ok: "},
      {"register with a number id", register_device("t", "n", "k"), R"({"id":7})", "ok: "},
      {"register with an empty body", register_device("t", "n", "k"), "", StartsWith(decode)},
      {"nodes", list_nodes("t"), kNodes.dump(), "ok: n1/eu/h1 n2/us/-"},
      {"nodes with null host", list_nodes("t"), R"([{"id":"a","region":"r","endpoint_host":null}])", "ok: a/r/-"},
      {"no nodes", list_nodes("t"), "[]", "ok:"},
      {"node without region", list_nodes("t"), R"([{"id":"a","region":"r"},{"id":"b"}])",
       ::testing::AllOf(StartsWith(decode), HasSubstr("missing field `region`"))},
      {"nodes wrapped in an object", list_nodes("t"), R"({"nodes":[{"id":"a","region":"r"}]})", StartsWith(decode)},
      {"nodes with an empty body", list_nodes("t"), "", StartsWith(decode)},
      {"connect config", connect("t", "d", "n", "m"), kConfig.dump(),
       "ok: SPK 1.2.3.4:51820 10.8.0.2 0.0.0.0/0 gaming"},
      {"connect config with extra keys", connect("t", "d", "n", "m"),
       R"({"mode_profile":"p","allowed_ips":"a","tunnel_ip":"t","endpoint":"e","server_public_key":"s","x":[1]})",
       "ok: s e t a p"},
      {"connect config without mode_profile", connect("t", "d", "n", "m"),
       R"({"server_public_key":"s","endpoint":"e","tunnel_ip":"t","allowed_ips":"a"})",
       ::testing::AllOf(StartsWith(decode), HasSubstr("missing field `mode_profile`"))},
      {"connect with an empty body", connect("t", "d", "n", "m"), "", StartsWith(decode)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "body" sends the raw text unparsed, so empty and broken JSON reach the client as they are.
    server.script({{"status", 200}, {"body", c.body}});
    EXPECT_THAT(run(c.call), c.result);
  }
}

// --- Against the service itself ----------------------------------------------

TEST_F(ControlClientTest, LogInListRegisterAndConnectAgainstTheService) {
  // No script is set, so the server answers with its own behaviour: real tokens, a fixed node list
  // and configs.
  ControlClient client(http, server.url());
  auto token = run_async(client.login("alice", "secret"));
  ASSERT_TRUE(token) << token.error().render();
  // The server issues 32-character tokens.
  EXPECT_EQ(token->size(), 32u);

  EXPECT_EQ(outcome(run_async(client.list_nodes(*token))), "ok: fra-1/eu-central/fra1.example.test nyc-1/us-east/-");
  auto device = run_async(client.register_device(*token, "quorvel-client", "PUB"));
  ASSERT_TRUE(device) << device.error().render();
  EXPECT_FALSE(device->empty());
  auto config = run_async(client.connect(*token, *device, "nyc-1", "streaming"));
  ASSERT_TRUE(config) << config.error().render();
  EXPECT_EQ(config->tunnel_ip, "10.66.0.2");
  // The mode sent in the request comes back as the config's mode profile.
  EXPECT_EQ(config->mode_profile, "streaming");
}

// Without scripts the server's own checks reject the wrong password, an unknown token and an empty
// one, each as 401.
TEST_F(ControlClientTest, RejectedCredentialsAndTokensAreUnauthorized) {
  EXPECT_EQ(run(login("alice", "wrong")), "error: login failed: 401 Unauthorized");
  EXPECT_EQ(run(list_nodes("not-a-token")), "error: list_nodes failed: 401 Unauthorized");
  EXPECT_EQ(run(register_device("", "n", "k")), "error: register_device failed: 401 Unauthorized");
  EXPECT_EQ(run(connect("x", "d", "n", "m")), "error: connect failed: 401 Unauthorized");
}

// --- Failures before any answer ---------------------------------------------

TEST_F(ControlClientTest, MalformedBaseUrlFailsEveryCallAtOnceAsBuilderError) {
  // Bases lacking a scheme, with a non-HTTP scheme, an unclosed IPv6 bracket or a space in the
  // host are all rejected before any request is made.
  const char* bases[] = {"", "example.com", "localhost:8080", "/relative/path", "ftp://example.com", "http://[::1",
                         "http://exa mple.com"};
  for (const char* base : bases) {
    for (const Call& call : {login("u", "p"), list_nodes("t"), register_device("t", "n", "k"),
                             connect("t", "d", "n", "m")}) {
      SCOPED_TRACE(base);
      std::string result = run(call, base);
      EXPECT_THAT(result, StartsWith("error: builder error: "));
    }
  }
  // Zero requests shows none of the 28 calls sent anything.
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace quorvel
