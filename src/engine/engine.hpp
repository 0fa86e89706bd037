// The daemon's core object: owns the control client, the tunnel backend, the
// key pair and the connection state, and carries out the commands.
#pragma once

#include "client/control_client.hpp"
#include "keys/keys.hpp"
#include "model/model.hpp"
#include "platform/async_mutex.hpp"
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
  // ensure_device's body, run with the state-file lock held.
  asio::awaitable<Result<std::string>> ensure_device_locked(const std::string& token);

  ControlClient client_;
  std::unique_ptr<TunnelBackend> tunnel_;
  const std::string state_dir_;
  const KeyPair keys_;

  // What the daemon believes about the tunnel. The mutex is held only to copy
  // or replace the record, never across a wait.
  mutable std::mutex conn_mutex_;
  ConnState conn_;

  // Every load-change-save cycle on the state file (the login's, and device
  // registration together with its network call) runs under this lock, so
  // that no cycle writes back a stale token or device identifier, and two
  // first connects register the device once.
  AsyncMutex state_file_lock_;
  // Connect and disconnect run one at a time, in the order they arrive: the
  // recorded state then describes the last tunnel operation that completed,
  // and two tool runs on one interface never overlap. Status, nodes and login
  // never take this lock, so a slow connect does not hold them up.
  AsyncMutex tunnel_lock_;
};

}  // namespace quorvel
