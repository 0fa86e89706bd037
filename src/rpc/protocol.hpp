// The control protocol, one request line in, one answer line out, kept apart
// from the socket so that it can be driven with plain bytes (tests, fuzzing).
//
// Answers are objects written compactly with their keys in byte order:
//   success: the command's result members plus "ok":true
//   failure: {"error":"<message and its causes, joined by \": \">","ok":false}
#pragma once

#include "platform/error.hpp"
#include "platform/json.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::rpc {

// Runs one command: the name taken from "cmd" (empty when there is no string
// "cmd") and the whole request. Completes with the result members.
using CommandHandler = std::function<asio::awaitable<Result<Json>>(std::string_view cmd, const Json& request)>;

// The answer to a request line that passed the length bound.
inline constexpr std::string_view line_too_long_message = "request line too long";

// A request line read, before it is run.
struct Request {
  enum class Kind {
    command,  // run `cmd` with `body`
    answer,   // answer `answer` at once (the line is not JSON)
    close,    // not UTF-8: close the connection without an answer
  };
  Kind kind = Kind::close;
  std::string cmd;
  Json body;
  std::string answer;  // an answer line, "\n" included
};

Request read_request(std::string_view line);

// Answer lines, each ending in "\n".
std::string success_answer(Json result);
std::string error_answer(std::string_view message);
std::string outcome_answer(Result<Json> outcome);

// The whole per-line step: the answer line for `line`, or nullopt when the
// connection must be closed without one.
asio::awaitable<std::optional<std::string>> answer_line(const CommandHandler& run, std::string_view line);

}  // namespace quorvel::rpc
