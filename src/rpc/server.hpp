// The control socket's server: prepares the socket path, binds, and starts one
// connection task per client for as long as it runs.
//
// At the socket path only a stale socket is ever removed: when a daemon still
// answers there, or the path holds something that is not a socket, start-up
// fails and the path is left as it is. Running out of file descriptors or
// memory while accepting makes the server pause briefly and accept again;
// any other accept error ends it.
#pragma once

#include "engine/engine.hpp"
#include "platform/error.hpp"
#include "rpc/connection.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::rpc {

using Acceptor = asio::local::stream_protocol::acceptor;

// Chooses the event loop on which a new connection will live.
using ExecutorPicker = std::function<asio::any_io_executor()>;
// Starts the task for an accepted connection (already on its own loop).
using ConnectionStarter = std::function<void(Stream)>;

// How long the server waits before accepting again after a temporary failure.
inline constexpr std::chrono::milliseconds accept_retry_delay{100};

// Removes a stale socket at `path`, creates its parent directory and binds a
// listening socket there (close-on-exec, non-blocking). Returns its
// descriptor, which the caller then owns.
Result<int> open_listener(const std::string& path);

// Accepts for ever. Returns only with the accept error that ended it.
asio::awaitable<Result<void>> accept_connections(Acceptor& acceptor, ExecutorPicker pick,
                                                 ConnectionStarter start);

// The daemon's server: open_listener, then accept_connections with one
// detached `handle` task per connection, each holding a reference to
// `engine`. Accepts on the calling coroutine's executor.
asio::awaitable<Result<void>> serve(const std::string& socket_path, std::shared_ptr<Engine> engine,
                                    ExecutorPicker pick);

}  // namespace quorvel::rpc
