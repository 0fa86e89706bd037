// The libcurl-backed HttpClient: pooling, time-outs, TLS, proxies, transport
// failures, and where callers are resumed.
#include "client/control_client.hpp"
#include "support/control_server.hpp"
#include "platform/http.hpp"
#include "platform/log_filter.hpp"
#include "support/async.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace quorvel {
namespace {

using test::json;
using test::LocalControlServer;
using test::run_async;
using test::ScopedEnv;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every proxy variable unset for the length of a test, so that the machine's
// settings cannot leak in; a test sets the ones it is about.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      // Held through unique_ptr, so the vector can grow without moving the ScopedEnv objects
      // themselves.
      vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  // Destroyed with the fixture, which ends the unset scope after the test.
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// A loopback port on which nothing listens: bound by the system, then closed.
int closed_loopback_port() {
  // Binding to port 0 (sin_port left zero by value-initialisation) lets the kernel choose a free
  // port, getsockname reads it back, and close frees it without ever listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // sin_port is in network byte order and converted to host order here.
  return ntohs(address.sin_port);
}

// "ok" for a successful call, otherwise the rendered error chain.
std::string render(const Result<std::vector<NodeInfo>>& r) { return r ? "ok" : r.error().render(); }

class HttpClientTest : public ::testing::Test {
 protected:
  NoProxyEnvironment no_proxy;
};

TEST_F(HttpClientTest, SequentialCallsShareOneConnection) {
  LocalControlServer server;
  // "times" repeats the same answer for 50 requests.
  server.script({{"json", json::array()}, {"times", 50}});
  ControlClient client(HttpClient::create(HttpSettings{}), server.url());
  for (int i = 0; i < 50; ++i) {
    auto nodes = run_async(client.list_nodes("t"));
    ASSERT_TRUE(nodes) << nodes.error().render();
  }
  EXPECT_EQ(server.requests().size(), 50u);
  // One connection for 50 requests shows each call reuses the pooled keep-alive connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, ConcurrentCallersAreEachResumedOnTheirOwnThread) {
  LocalControlServer server;
  // The 0.05 s delay keeps requests in flight together, so completions can arrive on a thread that
  // is not the caller's.
  server.script({{"json", json::array()}, {"times", 16}, {"delay", 0.05}});
  ControlClient client(HttpClient::create(HttpSettings{}), server.url());

  // Two loops on two threads; each caller checks where it wakes up.
  asio::io_context loops[2];
  std::atomic<int> done{0}, wrong_thread{0}, failed{0};
  for (int i = 0; i < 16; ++i) {
    // i % 2 alternates callers between the two loops, eight each; the coroutine captures by
    // reference, which holds because both loops finish before this scope ends.
    asio::co_spawn(loops[i % 2], [&]() -> asio::awaitable<void> {
          auto before = std::this_thread::get_id();
          auto nodes = co_await client.list_nodes("t");
          if (std::this_thread::get_id() != before) ++wrong_thread;
          if (!nodes) ++failed;
          ++done;
        }, asio::detached);
  }
  // One loop runs on a second thread and the other on this one; each returns when its coroutines
  // have finished.
  std::thread other([&] { loops[1].run(); });
  loops[0].run();
  other.join();
  EXPECT_EQ(done, 16);
  EXPECT_EQ(wrong_thread, 0);
  EXPECT_EQ(failed, 0);
}

TEST_F(HttpClientTest, UnreachableServerIsATransportFailureWithTheOsError) {
  // The error names the full URL, path included, and ends with the system message and its OS error
  // number.
  std::string url = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  ControlClient client(HttpClient::create(HttpSettings{}), url);
  std::string error = render(run_async(client.list_nodes("t")));
  EXPECT_THAT(error, StartsWith("error sending request for url (" + url + "/nodes): "));
  EXPECT_THAT(error, EndsWith(": Connection refused (os error 111)"));
}

TEST_F(HttpClientTest, HangingServerIsCutOffByTheRequestTimeout) {
  LocalControlServer server;
  server.script({{"hang", true}});
  HttpSettings settings;
  // 500 ms cuts the hanging request short instead of waiting indefinitely.
  settings.request_timeout = std::chrono::milliseconds(500);
  ControlClient client(HttpClient::create(settings), server.url());
  std::string error = render(run_async(client.list_nodes("t")));
  EXPECT_THAT(error, StartsWith("error sending request for url (" + server.url() + "/nodes): "));
  EXPECT_THAT(error, HasSubstr("timed out"));
}

TEST_F(HttpClientTest, ConnectionResetMidAnswerIsATransportFailure) {
  LocalControlServer server;
  // The connection closes after a partial body, which counts as a transport failure, not a
  // decoding error.
  server.script({{"close", true}, {"body", "[{\"id\":"}});
  ControlClient client(HttpClient::create(HttpSettings{}), server.url());
  EXPECT_THAT(render(run_async(client.list_nodes("t"))),
              StartsWith("error sending request for url (" + server.url() + "/nodes): "));
  // The pool recovers: the next call opens a new connection.
  server.script({{"json", json::array()}});
  EXPECT_EQ(render(run_async(client.list_nodes("t"))), "ok");
}

TEST_F(HttpClientTest, RedirectsStopAfterTen) {
  LocalControlServer server;
  // Each of 12 answers redirects back to /nodes; the client follows 10 and then fails, so the
  // server sees 11 requests, the original plus ten follow-ups.
  server.script({{"status", 302}, {"headers", {{"Location", "/nodes"}}}, {"times", 12}});
  ControlClient client(HttpClient::create(HttpSettings{}), server.url());
  std::string error = render(run_async(client.list_nodes("t")));
  EXPECT_THAT(error, StartsWith("error sending request for url ("));
  EXPECT_THAT(error, HasSubstr("(10)"));
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(HttpClientTest, HttpsIsVerifiedAgainstTheAuthorityInSslCertFile) {
  LocalControlServer server({.tls = true});
  ASSERT_THAT(server.url(), StartsWith("https://"));
  {
    // The server's own CA file is trusted only inside this block.
    ScopedEnv trust("SSL_CERT_FILE", server.ca_file());
    ControlClient client(HttpClient::create(HttpSettings{}), server.url());
    auto token = run_async(client.login("alice", "secret"));
    ASSERT_TRUE(token) << token.error().render();
    EXPECT_EQ(token->size(), 32u);
  }
  {
    // The system's store does not know the test's authority.
    ScopedEnv system_store("SSL_CERT_FILE", std::nullopt);
    ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
    ControlClient client(HttpClient::create(HttpSettings{}), server.url());
    std::string error = render(run_async(client.list_nodes("t")));
    EXPECT_THAT(error, StartsWith("error sending request for url (" + server.url() + "/nodes): "));
    EXPECT_THAT(error, HasSubstr("certificate"));
  }
  // Only the first block's login was recorded; the failed handshake in the second block sent no
  // request.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, ProxyFromEachVariableIsUsedForPlainHttp) {
  // The server answers absolute-form requests as the origin would, so it can
  // stand in as the proxy and record what the proxy was asked for.
  LocalControlServer proxy;
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    // The server's URL serves as the proxy for each variable in turn.
    ScopedEnv set(variable, proxy.url());
    proxy.script({{"json", json::array()}});
    // A host under .invalid cannot resolve, so success shows the request went through the proxy,
    // which receives the absolute URL as target.
    ControlClient client(HttpClient::create(HttpSettings{}), "http://control.quorvel.invalid:8080/api");
    EXPECT_EQ(render(run_async(client.list_nodes("t"))), "ok");
    EXPECT_EQ(proxy.requests().back()["target"], "http://control.quorvel.invalid:8080/api/nodes");
  }
}

TEST_F(HttpClientTest, NoProxyListBypassesTheProxy) {
  LocalControlServer server;
  // Nothing listens at this proxy, so any attempt to use it fails with connection refused.
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  ScopedEnv proxy("HTTP_PROXY", dead_proxy);
  {
    ScopedEnv bypass("NO_PROXY", "localhost,127.0.0.1");
    ControlClient client(HttpClient::create(HttpSettings{}), server.url());
    server.script({{"json", json::array()}});
    EXPECT_EQ(render(run_async(client.list_nodes("t"))), "ok");
    // A plain "/nodes" target shows the server was reached directly, not as a proxy.
    EXPECT_EQ(server.requests().back()["target"], "/nodes");
  }
  // Without it, the (dead) proxy is tried.
  ControlClient client(HttpClient::create(HttpSettings{}), server.url());
  EXPECT_THAT(render(run_async(client.list_nodes("t"))), EndsWith("Connection refused (os error 111)"));
}

TEST_F(HttpClientTest, DebugDiagnosticsReachTheLogWithoutPasswordOrToken) {
  LocalControlServer server;
  test::TempDir dir;
  int fd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Debug output for the quorveld::http target goes to the log file opened above.
  log::install_with(log::settings_from("quorveld::http=debug", "1"), fd);

  ControlClient client(HttpClient::create(HttpSettings{}), server.url());
  auto token = run_async(client.login("alice", "secret"));
  ASSERT_TRUE(token) << token.error().render();
  EXPECT_EQ(render(run_async(client.list_nodes(*token))), "ok");

  // Logging is switched off before the descriptor is closed and the file is read.
  log::install_with(log::settings_from("off", "1"), -1);
  ::close(fd);
  std::string logged = test::read_text_file(dir / "log");
  // ">" marks lines sent and "<" lines received; Authorization is replaced by [redacted] and
  // bodies by a placeholder, so neither the password nor the token may appear anywhere in the log.
  EXPECT_THAT(logged, HasSubstr("DEBUG quorveld::http: > POST /login HTTP/1.1"));
  EXPECT_THAT(logged, HasSubstr("quorveld::http: > Authorization: [redacted]"));
  EXPECT_THAT(logged, HasSubstr("quorveld::http: > [request body, "));
  EXPECT_THAT(logged, HasSubstr("quorveld::http: < [response body, "));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr(*token)));
}

// Both timeouts take decimal seconds; unset, empty, zero, negative, suffixed or non-numeric text
// falls back to 10 s for connecting and 60 s for the request, and 0.0001 s becomes 1 ms rather
// than zero.
TEST(HttpSettingsTest, TimeoutsComeFromTheEnvironmentWithSafeDefaults) {
  using std::chrono::milliseconds;
  const std::pair<std::optional<std::string>, milliseconds> connect_cases[] = {
      {std::nullopt, milliseconds(10000)}, {"", milliseconds(10000)},    {"3", milliseconds(3000)},
      {"0.25", milliseconds(250)},         {"0", milliseconds(10000)},   {"-4", milliseconds(10000)},
      {"2s", milliseconds(10000)},         {"abc", milliseconds(10000)}, {"nan", milliseconds(10000)},
      {"0.0001", milliseconds(1)},
  };
  for (const auto& [text, expected] : connect_cases) {
    SCOPED_TRACE(text.value_or("(unset)"));
    ScopedEnv connect("QUORVEL_CONNECT_TIMEOUT", text);
    ScopedEnv request("QUORVEL_REQUEST_TIMEOUT", text);
    auto settings = HttpSettings::from_environment();
    EXPECT_EQ(settings.connect_timeout, expected);
    // Both variables hold the same text, so a valid value sets both timeouts alike and only the
    // defaults differ.
    EXPECT_EQ(settings.request_timeout, expected == milliseconds(10000) ? milliseconds(60000) : expected);
  }
}

}  // namespace
}  // namespace quorvel
