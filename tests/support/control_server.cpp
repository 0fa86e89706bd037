/*
 * Starts the Python control server as a child on port 0, polls its standard output until it prints
 * the address it bound (and, with TLS, its CA file), then talks to it through the project's
 * HttpClient. Control requests are run to their end on a fresh event loop and their bodies parsed
 * as JSON; requests, connections and script are thin calls on the control API.
 */
#include "control_server.hpp"

#include "support/async.hpp"
#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <strings.h>
#include <thread>

namespace quorvel::test {
namespace {

// The value after `prefix` on a line of `text`, or "".
std::string line_value(const std::string& text, const std::string& prefix) {
  // Only the first occurrence of the prefix counts. It yields "" until the newline arrives, so a
  // partly written address is never used.
  auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  auto start = at + prefix.size();
  auto end = text.find('\n', start);
  if (end == std::string::npos) return "";  // not complete yet
  return text.substr(start, end - start);
}

}  // namespace

LocalControlServer::LocalControlServer(Options options) {
  ProgramRun run;
  run.argv = {"python3", QUORVEL_CONTROL_SERVER, "--port", "0"};
  if (options.tls) {
    run.argv.insert(run.argv.end(), {"--tls", "--tls-dir", dir_ / "tls"});
  }
  run.argv.insert(run.argv.end(), options.args.begin(), options.args.end());
  child_ = std::make_unique<ChildProcess>(run);

  // Each round rereads the whole output. The 10 ms wait both paces the loop and ends it early when
  // the server has exited. A URL without the CA file under TLS is cleared, so it does not count as
  // started.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = child_->out();
    url_ = line_value(out, "listening on ");
    ca_file_ = line_value(out, "ca file ");
    if (!url_.empty() && (!options.tls || !ca_file_.empty())) break;
    url_.clear();
    if (child_->wait_for_exit(std::chrono::milliseconds(10))) break;
  }
  if (url_.empty()) {
    ADD_FAILURE() << "the control server did not start: " << child_->err();
    return;
  }

  // The control channel trusts the server's CA and never goes through a
  // proxy, whatever the test does to the environment later.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  if (options.tls) env.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_file_));
  control_ = HttpClient::create(HttpSettings{});
}

LocalControlServer::~LocalControlServer() {
  // The client is released first. stop then sends SIGTERM and blocks until the server is reaped; a
  // server that has already exited is left alone.
  control_.reset();
  if (child_ && !child_->exited()) child_->stop(SIGTERM);
}

json LocalControlServer::control(const std::string& method, const std::string& path, const std::string& body) {
  HttpRequest request{method, url_ + path, {}, std::nullopt};
  // Only POST carries a body; other methods send none.
  if (method == "POST") request.body = body;
  auto response = run_async(control_->send(std::move(request)));
  // A failed request is recorded as a test failure and gives a null JSON value instead of
  // throwing.
  if (!response) {
    ADD_FAILURE() << "control request " << path << ": " << response.error().render();
    return json();
  }
  return json::parse(response->body);
}

json LocalControlServer::requests() { return control("GET", "/_control/requests")["requests"]; }

int LocalControlServer::connections() { return control("GET", "/_control/requests")["connections"].get<int>(); }

void LocalControlServer::script(const json& answer) { control("POST", "/_control/next", answer.dump()); }

// Each recorded header is a [name, value] pair. The first pair whose name matches without regard
// to case wins.
std::optional<std::string> header(const json& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace quorvel::test
