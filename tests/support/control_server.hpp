// The local control server (tools/control-server) as a child of the test:
// started on a port the system picks, read back through its control API, and
// ended by its pid when the object goes out of scope.
#pragma once

#include "platform/http.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quorvel::test {

using nlohmann::json;

class LocalControlServer {
 public:
  struct Options {
    bool tls = false;
    std::vector<std::string> args;  // more command-line options
  };
  LocalControlServer() : LocalControlServer(Options{}) {}
  explicit LocalControlServer(Options options);
  ~LocalControlServer();

  // "http://127.0.0.1:PORT" (or https), without a trailing slash.
  const std::string& url() const { return url_; }
  // The generated CA certificate (with tls).
  const std::string& ca_file() const { return ca_file_; }
  bool running() const { return !url_.empty(); }

  // Every request recorded so far, oldest first: method, target, path,
  // headers as [name, value] pairs, body, connection.
  json requests();
  // Connections that carried at least one request to the service.
  int connections();
  // The next request gets this answer instead of the service's own: any of
  // status, body, json, headers, delay, hang, close, raw, times.
  void script(const json& answer);

 private:
  json control(const std::string& method, const std::string& path, const std::string& body = "");

  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<HttpClient> control_;
  std::string url_;
  std::string ca_file_;
};

// The value of header `name` (case-insensitive) in a recorded request, or
// nullopt when it was not sent.
std::optional<std::string> header(const json& request, const std::string& name);

}  // namespace quorvel::test
