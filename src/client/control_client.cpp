/*
 * Wraps four control-server calls (login, listing nodes, registering a device, connecting) as
 * coroutines that share one path. make_request builds the request, adding a bearer header when a
 * token is given and a compact JSON body with its Content-Type when a body is given. exchange
 * sends it and turns a transport failure or a non-2xx status into an error. Then the body is
 * decoded: login and register_device take one string member, while list_nodes and connect use the
 * model decoders. A decoding failure is wrapped under "error decoding response body", with the
 * reader's error kept as its cause.
 */
#include "client/control_client.hpp"

#include "client/request_parts.hpp"
#include "platform/json.hpp"

#include <utility>

namespace quorvel {
namespace {

// Compact, keys in byte order (nlohmann's object is ordered by key). Text
// that is not UTF-8 is replaced rather than allowed to throw.
std::string json_body(const Json& object) {
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpRequest make_request(std::string method, std::string url, const std::string* token,
                         std::optional<Json> body) {
  // Headers start empty and the body unset, so a request without a body carries no Content-Type.
  HttpRequest request{std::move(method), std::move(url), {}, std::nullopt};
  if (token != nullptr) request.headers.push_back({"Authorization", "Bearer " + *token, /*sensitive=*/true});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json_body(*body);
  }
  return request;
}

// The reader's positioned message is kept as the cause rather than lost under the generic text.
Error decoding_error(Error reader_error) { return Error("error decoding response body", std::move(reader_error)); }

// The string under `key` of a JSON object, or "" for anything else.
Result<std::string> string_member(const std::string& body, const char* key) {
  auto value = parse_json(body);
  // Only a body that is not JSON at all fails; {"token":5} or [] still gives "".
  if (!value) return decoding_error(std::move(value).error());
  if (value->is_object()) {
    auto it = value->find(key);
    if (it != value->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

// Sends the request; a status outside 2xx fails as "{call} failed: {status}"
// without the body being looked at.
asio::awaitable<Result<std::string>> exchange(HttpClient& http, HttpRequest request, const char* call) {
  auto response = co_await http.send(std::move(request));
  // A transport failure passes through unchanged, without the call's name.
  if (!response) co_return std::move(response).error();
  // For example, 401 gives "list_nodes failed: 401 Unauthorized".
  if (response->status < 200 || response->status > 299) {
    co_return Error(std::string(call) + " failed: " + client_detail::status_text(response->status));
  }
  co_return std::move(response->body);
}

}  // namespace

ControlClient::ControlClient(std::shared_ptr<HttpClient> http, std::string base_url)
    : http_(std::move(http)), base_url_(std::move(base_url)) {}

asio::awaitable<Result<std::string>> ControlClient::login(std::string username, std::string password) {
  Json body = {{"password", std::move(password)}, {"username", std::move(username)}};
  // The only call sent without a token.
  auto answer = co_await exchange(*http_, make_request("POST", base_url_ + "/login", nullptr, std::move(body)), "login");
  if (!answer) co_return std::move(answer).error();
  // A 2xx answer lacking a string "token" yields an empty token, not an error.
  co_return string_member(*answer, "token");
}

asio::awaitable<Result<std::vector<NodeInfo>>> ControlClient::list_nodes(std::string token) {
  auto answer = co_await exchange(*http_, make_request("GET", base_url_ + "/nodes", &token, std::nullopt), "list_nodes");
  if (!answer) co_return std::move(answer).error();
  auto nodes = decode_nodes(*answer);
  if (!nodes) co_return decoding_error(std::move(nodes).error());
  co_return std::move(*nodes);
}

asio::awaitable<Result<std::string>> ControlClient::register_device(std::string token, std::string name,
                                                                    std::string wg_public_key) {
  Json body = {{"name", std::move(name)}, {"wg_public_key", std::move(wg_public_key)}};
  auto answer = co_await exchange(*http_, make_request("POST", base_url_ + "/devices", &token, std::move(body)),
                                  "register_device");
  if (!answer) co_return std::move(answer).error();
  // As with login, a missing or non-string "id" yields an empty identifier.
  co_return string_member(*answer, "id");
}

asio::awaitable<Result<ConnectConfig>> ControlClient::connect(std::string token, std::string device_id,
                                                              std::string node_id, std::string mode) {
  // The identifier comes from the server; encoded as one segment it cannot
  // reach another path ("../..", "x?y", "a/b").
  std::string url = base_url_ + "/devices/" + client_detail::path_segment(device_id) + "/connect";
  // The server may answer with a different mode_profile than the mode sent here.
  Json body = {{"mode", std::move(mode)}, {"node_id", std::move(node_id)}};
  auto answer = co_await exchange(*http_, make_request("POST", std::move(url), &token, std::move(body)), "connect");
  if (!answer) co_return std::move(answer).error();
  auto config = decode_connect_config(*answer);
  if (!config) co_return decoding_error(std::move(config).error());
  co_return std::move(*config);
}

}  // namespace quorvel
