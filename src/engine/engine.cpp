#include "engine/engine.hpp"

#include "state/state.hpp"

#include <utility>

namespace quorvel {

Engine::Engine(ControlClient client, std::unique_ptr<TunnelBackend> tunnel, std::string state_dir, KeyPair keys)
    : client_(std::move(client)),
      tunnel_(std::move(tunnel)),
      state_dir_(std::move(state_dir)),
      keys_(std::move(keys)) {}

Result<std::string> Engine::token() const {
  // Read afresh each time: the file is the only record of the login.
  ClientState state = load(state_dir_);
  if (!state.token) return Error("not logged in");
  return *state.token;
}

ConnState Engine::status() const {
  std::lock_guard<std::mutex> hold(conn_mutex_);
  return conn_;
}

asio::awaitable<Result<std::vector<NodeInfo>>> Engine::nodes() {
  auto token = this->token();
  if (!token) co_return token.error();
  co_return co_await client_.list_nodes(std::move(*token));
}

asio::awaitable<Result<std::string>> Engine::ensure_device(std::string token) {
  auto guard = co_await state_file_lock_.lock();
  co_return co_await ensure_device_locked(token);
}

asio::awaitable<Result<std::string>> Engine::ensure_device_locked(const std::string& token) {
  ClientState state = load(state_dir_);
  if (state.device_id) co_return *state.device_id;

  auto device_id = co_await client_.register_device(token, "quorvel-client", keys_.public_key);
  if (!device_id) co_return device_id.error();

  // The lock has kept every other writer out since the load, so the token
  // written back is the one in the file now.
  state.device_id = *device_id;
  if (auto saved = save(state_dir_, state); !saved) co_return saved.error();
  co_return std::move(*device_id);
}

asio::awaitable<Result<ConnState>> Engine::connect(std::string node_id, std::string mode) {
  auto tunnel_guard = co_await tunnel_lock_.lock();

  auto token = this->token();
  if (!token) co_return token.error();
  auto device_id = co_await ensure_device(*token);
  if (!device_id) co_return device_id.error();
  auto config = co_await client_.connect(*token, *device_id, node_id, std::move(mode));
  if (!config) co_return config.error();
  if (auto up = co_await tunnel_->up(keys_.private_key, *config); !up) co_return up.error();

  ConnState connected;
  connected.connected = true;
  connected.node_id = std::move(node_id);
  // The server's profile name, which may differ from the mode asked for.
  connected.mode = config->mode_profile;
  connected.tunnel_ip = config->tunnel_ip;
  {
    std::lock_guard<std::mutex> hold(conn_mutex_);
    conn_ = connected;
  }
  co_return connected;
}

asio::awaitable<Result<ConnState>> Engine::disconnect() {
  auto tunnel_guard = co_await tunnel_lock_.lock();

  if (auto down = co_await tunnel_->down(); !down) co_return down.error();
  ConnState cleared;
  {
    std::lock_guard<std::mutex> hold(conn_mutex_);
    conn_ = cleared;
  }
  co_return cleared;
}

asio::awaitable<Result<void>> Engine::login(std::string username, std::string password) {
  // The network call runs outside the lock; only the file cycle is serialised.
  auto token = co_await client_.login(std::move(username), std::move(password));
  if (!token) co_return token.error();

  auto guard = co_await state_file_lock_.lock();
  ClientState state = load(state_dir_);
  state.token = std::move(*token);
  if (auto saved = save(state_dir_, state); !saved) co_return saved.error();
  co_return ok();
}

}  // namespace quorvel
