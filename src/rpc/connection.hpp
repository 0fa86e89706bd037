// One connection of the control socket: request lines are read, run one at a
// time and answered in order, until the peer closes its sending side. A line
// that is not UTF-8 closes the connection unanswered; a line past the length
// bound gets one error answer and then the connection is closed. Nothing here
// is logged: the answer is the only report.
#pragma once

#include "engine/engine.hpp"
#include "platform/error.hpp"
#include "rpc/protocol.hpp"

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <memory>

namespace quorvel::rpc {

using Stream = asio::local::stream_protocol::socket;

// Runs the connection against `run`. Succeeds when the peer has closed its
// sending side; otherwise ends with the I/O error (or the framing fault) that
// closed it.
asio::awaitable<Result<void>> serve_connection(Stream stream, CommandHandler run);

// The daemon's connection task: commands go to `engine`, which the task
// keeps alive until the connection ends.
asio::awaitable<Result<void>> handle(Stream stream, std::shared_ptr<Engine> engine);

}  // namespace quorvel::rpc
