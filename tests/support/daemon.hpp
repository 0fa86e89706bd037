// Running the real quorveld for a test: the tool fakes first on PATH, the
// local control server, state and socket in a temporary directory, NO_COLOR=1.
//
// The tunnel's configuration file is always written to
// /etc/amnezia/amneziawg/{IFACE}.conf; each daemon gets an interface name of
// its own and removes that one file when the test ends.
#pragma once

#include "rpc/line_client.hpp"
#include "support/child_process.hpp"
#include "support/control_server.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

// The local control server on a loopback port it picks, with the account
// "alice"/"s3cret" and two nodes, one without an endpoint host.
class ControlServer {
 public:
  ControlServer();
  const std::string& url() const { return server_.url(); }
  // Queues a scripted answer (a JSON object, see the server's control API)
  // for the next request to the service.
  void script_next(const std::string& json);
  int port() const { return port_; }

  // One request on a connection of its own; the whole raw answer (head and
  // body). `headers` are extra header lines, each ending in "\r\n".
  std::string call(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& headers = "");
  std::string post(const std::string& path, const std::string& body) { return call("POST", path, body); }

 private:
  LocalControlServer server_;
  int port_ = 0;
};

struct DaemonSetup {
  std::vector<std::pair<std::string, std::string>> env;  // added or replacing
  std::vector<std::string> unset_env;
  // The open-file limit to start the daemon under; 0 keeps it. Sets the soft
  // and the hard limit, or only the soft one.
  int open_file_limit = 0;
  bool soft_limit_only = false;
};

class Daemon {
 public:
  // Starts quorveld against `server` (or, with nullptr, without CONTROL_URL).
  explicit Daemon(const ControlServer* server, DaemonSetup setup = {});
  ~Daemon();

  // Waits until the daemon accepts connections, or has exited.
  bool wait_until_listening(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for the daemon to exit by itself.
  bool wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  LineClient connect() const { return connect_unix(socket_path); }
  // One request on a fresh connection; the answer line, or "" when none came.
  std::string request(const std::string& line) const;

  ChildProcess& process() { return *process_; }
  bool running() { return !process_->wait_for_exit(std::chrono::milliseconds(0)); }

  TempDir dir;
  std::string state_dir;
  std::string socket_path;
  std::string iface;
  std::string fake_log;
  std::string tunnel_config;

 private:
  std::unique_ptr<ChildProcess> process_;
};

// An interface name no other test of any process uses at the same time.
std::string unique_iface();

}  // namespace quorvel::test
