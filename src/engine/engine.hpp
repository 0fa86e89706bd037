// The daemon's core object: owns the control client, the tunnel backend, the
// key pair and the connection state, and carries out the commands.
#pragma once

#include "client/control_client.hpp"
#include "keys/keys.hpp"
#include "model/model.hpp"
#include "platform/error.hpp"
#include "tunnel/tunnel.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

class Engine {
 public:
  Engine(ControlClient client, std::unique_ptr<TunnelBackend> tunnel, std::string state_dir, KeyPair keys);

  // The stored token, or "not logged in".
  Result<std::string> token() const;
  // A copy of the current connection state.
  ConnState status() const;
  asio::awaitable<Result<std::vector<NodeInfo>>> nodes();
  asio::awaitable<Result<ConnState>> connect(std::string node_id, std::string mode);
  asio::awaitable<Result<ConnState>> disconnect();
  // The stored device identifier, registering the device first if needed.
  asio::awaitable<Result<std::string>> ensure_device(std::string token);
  // Logs in at the control server and stores the token.
  asio::awaitable<Result<void>> login(std::string username, std::string password);

 private:
  // Implementation-defined members (client, tunnel, state_dir, keys, conn
  // with its mutex, and the asynchronous locks) are added by the engine.
};

}  // namespace quorvel
