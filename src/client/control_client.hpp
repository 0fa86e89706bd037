// The control server's HTTPS and JSON API.
#pragma once

#include "model/model.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quorvel {

// Keeps nothing between calls but the HTTP client and base URL; each call takes its token
// explicitly.
class ControlClient {
 public:
  ControlClient(std::shared_ptr<HttpClient> http, std::string base_url);

  // Yields the answer's "token" string, which is empty when the answer has none.
  asio::awaitable<Result<std::string>> login(std::string username, std::string password);
  asio::awaitable<Result<std::vector<NodeInfo>>> list_nodes(std::string token);
  asio::awaitable<Result<std::string>> register_device(std::string token, std::string name,
                                                       std::string wg_public_key);
  // device_id goes into the URL percent-encoded as one path segment.
  asio::awaitable<Result<ConnectConfig>> connect(std::string token, std::string device_id,
                                                 std::string node_id, std::string mode);

 private:
  std::shared_ptr<HttpClient> http_;
  std::string base_url_;
};

}  // namespace quorvel
