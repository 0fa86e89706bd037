// The daemon's HTTP(S) client.
//
// What it promises:
// - send() suspends the calling coroutine and blocks no thread of the
//   caller's; the coroutine is resumed on its own executor.
// - One client is shared by every caller without a lock; connections are
//   pooled and reused across calls.
// - TLS is verified against the system's trust store (or the file named by
//   SSL_CERT_FILE); verification is never turned off.
// - Proxies come from http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY,
//   all_proxy/ALL_PROXY and no_proxy/NO_PROXY, read once by create().
// - Redirects are followed, up to 10.
// - Only Host, Accept "*/*", Content-Length and the request's own headers are
//   sent: no User-Agent, no Accept-Encoding.
// - A call gives up connecting after `connect_timeout` and as a whole after
//   `request_timeout`, failing like any transport failure.
// - Errors: a URL that does not parse as an absolute http(s) URL fails at once
//   with "builder error" and the parser's reason; a transport failure reads
//   "error sending request for url ({url})" with the library's description
//   and, where there is one, the operating-system error as causes.
// - With debug logging on for the target "quorveld::http", the library's
//   diagnostics go to the logger; values of sensitive headers (Authorization
//   always) and all bodies are replaced by placeholders there.
#pragma once

#include "platform/error.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct HttpHeader {
  std::string name;
  std::string value;
  // Never shown in diagnostics. Authorization and Proxy-Authorization are
  // treated as sensitive whatever this says.
  bool sensitive = false;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http or https URL
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};

  // The defaults above, overridden by QUORVEL_CONNECT_TIMEOUT and
  // QUORVEL_REQUEST_TIMEOUT (seconds, fractions allowed). A value that is not
  // a positive number keeps the default.
  static HttpSettings from_environment();
};

class HttpClient {
 public:
  // The libcurl-backed client, with the proxy and CA settings of the
  // environment at the time of the call.
  static std::shared_ptr<HttpClient> create(HttpSettings settings = HttpSettings::from_environment());

  virtual ~HttpClient() = default;

  // Sends one request and returns the final response (after redirects) with
  // its whole body. Any status is a response; only transport failures and
  // unusable URLs are errors.
  virtual asio::awaitable<Result<HttpResponse>> send(HttpRequest request) = 0;
};

}  // namespace quorvel
