/*
 * Turns one request line into one answer line: read_request sorts the line into close, an
 * immediate error answer or a command, and answer_line runs commands through the handler and
 * renders the outcome with success_answer or error_answer.
 */
#include "rpc/protocol.hpp"

#include "platform/utf8.hpp"

namespace quorvel::rpc {

namespace {

std::string as_line(const Json& answer) {
  std::string text = write_json(answer);
  text += '\n';
  return text;
}

}  // namespace

Request read_request(std::string_view line) {
  Request request;
  // The default kind is close, so input that is not UTF-8 returns with nothing else set.
  if (!is_utf8(line)) return request;
  Result<Json> parsed = parse_json(line);
  if (!parsed) {
    request.kind = Request::Kind::answer;
    request.answer = error_answer("bad json: " + parsed.error().render());
    return request;
  }
  request.kind = Request::Kind::command;
  request.body = std::move(parsed).value();
  // A JSON body that is not an object, or that lacks a string "cmd", still runs as a command with
  // an empty name.
  if (request.body.is_object()) {
    auto cmd = request.body.find("cmd");
    if (cmd != request.body.end() && cmd->is_string()) request.cmd = cmd->get<std::string>();
  }
  return request;
}

std::string success_answer(Json result) {
  // A result that is not an object, such as 5, is replaced by {}, giving the answer {"ok":true}.
  if (!result.is_object()) result = Json::object();
  result["ok"] = true;
  return as_line(result);
}

std::string error_answer(std::string_view message) {
  return as_line(Json{{"error", message}, {"ok", false}});
}

std::string outcome_answer(Result<Json> outcome) {
  if (!outcome) return error_answer(outcome.error().render());
  return success_answer(std::move(outcome).value());
}

asio::awaitable<std::optional<std::string>> answer_line(const CommandHandler& run, std::string_view line) {
  Request request = read_request(line);
  switch (request.kind) {
    case Request::Kind::close:
      co_return std::nullopt;
    case Request::Kind::answer:
      co_return std::move(request.answer);
    case Request::Kind::command:
      break;
  }
  co_return outcome_answer(co_await run(request.cmd, request.body));
}

}  // namespace quorvel::rpc
