/*
 * Maps a command name to a coroutine that reads its request members, awaits the matching Engine
 * operation and packs the result into a JSON object. dispatch searches a fixed name-to-function
 * table and awaits the entry it finds; every operation's error is passed on as it came.
 */
#include "rpc/dispatch.hpp"

#include <fmt/core.h>

#include <string>

namespace quorvel::rpc {

namespace {

// A request member if it is a JSON string, else `fallback`.
std::string string_member(const Json& request, const char* key, const char* fallback) {
  // A request that is not an object, a missing key and a non-string value all give `fallback`.
  if (request.is_object()) {
    auto member = request.find(key);
    if (member != request.end() && member->is_string()) return member->get<std::string>();
  }
  return fallback;
}

Json status_result(const ConnState& state) { return Json{{"status", to_json(state)}}; }

asio::awaitable<Result<Json>> run_status(Engine& engine, const Json&) {
  co_return status_result(engine.status());
}

asio::awaitable<Result<Json>> run_nodes(Engine& engine, const Json&) {
  Result<std::vector<NodeInfo>> nodes = co_await engine.nodes();
  if (!nodes) co_return std::move(nodes).error();
  Json list = Json::array();
  for (const NodeInfo& node : *nodes) list.push_back(to_json(node));
  co_return Json{{"nodes", std::move(list)}};
}

asio::awaitable<Result<Json>> run_login(Engine& engine, const Json& request) {
  Result<void> done =
      co_await engine.login(string_member(request, "username", ""), string_member(request, "password", ""));
  if (!done) co_return done.error();
  // Login has no result members, so its answer carries only "ok".
  co_return Json::object();
}

asio::awaitable<Result<Json>> run_connect(Engine& engine, const Json& request) {
  Result<ConnState> state =
      co_await engine.connect(string_member(request, "node_id", ""), string_member(request, "mode", "gaming"));
  if (!state) co_return std::move(state).error();
  co_return status_result(*state);
}

asio::awaitable<Result<Json>> run_disconnect(Engine& engine, const Json&) {
  Result<ConnState> state = co_await engine.disconnect();
  if (!state) co_return std::move(state).error();
  co_return status_result(*state);
}

using Command = asio::awaitable<Result<Json>> (*)(Engine&, const Json&);

struct Entry {
  std::string_view name;
  Command run;
};

// Function pointers and string_view names keep the table constexpr; names are compared byte for
// byte, so case matters.
constexpr Entry commands[] = {
    {"status", run_status},   {"nodes", run_nodes},           {"login", run_login},
    {"connect", run_connect}, {"disconnect", run_disconnect},
};

}  // namespace

// A linear scan where the first match wins; an empty `cmd` matches no entry and gets the
// unknown-cmd error.
asio::awaitable<Result<Json>> dispatch(Engine& engine, std::string_view cmd, const Json& request) {
  for (const Entry& entry : commands) {
    if (entry.name == cmd) co_return co_await entry.run(engine, request);
  }
  co_return Error(fmt::format("unknown cmd: {}", cmd));
}

}  // namespace quorvel::rpc
