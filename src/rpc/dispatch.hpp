// The command table of the control socket: which commands exist, which
// request members each reads (a member that is not a JSON string takes its
// default) and which Engine operation it runs. Knows nothing of sockets.
//
//   "status"      {"status": state}
//   "nodes"       {"nodes": [node, ...]}
//   "login"       {}                  ("username", "password"; default "")
//   "connect"     {"status": state}   ("node_id" default "", "mode" default "gaming")
//   "disconnect"  {"status": state}
//   anything else: the error "unknown cmd: {name}"
#pragma once

#include "engine/engine.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

#include <asio/awaitable.hpp>

#include <string_view>

namespace quorvel::rpc {

// `cmd` is the request's "cmd" when that is a string, else empty. Errors of
// the operations come back unchanged.
asio::awaitable<Result<Json>> dispatch(Engine& engine, std::string_view cmd, const Json& request);

}  // namespace quorvel::rpc
