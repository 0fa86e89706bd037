// Pieces of the libcurl client that are worth testing on their own: the proxy
// choice from the environment and the scrubbing of diagnostics for the log.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http_internal {

// The proxy variables as they were when the client was created. libcurl
// reads only the lower-case http_proxy (the upper-case one is ignored on
// purpose, for CGI programs); a daemon has no such concern, so both spellings
// count here, the lower-case one first.
struct ProxyEnvironment {
  std::string http;      // http_proxy, HTTP_PROXY
  std::string https;     // https_proxy, HTTPS_PROXY
  std::string all;       // all_proxy, ALL_PROXY
  std::string no_proxy;  // no_proxy, NO_PROXY

  static ProxyEnvironment read();

  // The proxy for a request to a URL of this scheme; empty for none.
  const std::string& for_scheme(std::string_view scheme) const;
};

// One piece of libcurl's verbose output made fit for the log: header values
// named in `sensitive` (and Authorization, Proxy-Authorization, Cookie, Set-Cookie always) become
// "[redacted]", bodies in either direction become a byte count, TLS data is
// dropped (empty result). One line per header, without line ends.
std::vector<std::string> scrub_diagnostic(curl_infotype type, std::string_view data,
                                          const std::vector<std::string>& sensitive);

}  // namespace quorvel::http_internal
