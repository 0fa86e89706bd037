// The pieces of a request that need no server: status texts, path segments
// and what the HTTP library's diagnostics may show.
#include "client/request_parts.hpp"
#include "platform/http_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

using client_detail::path_segment;
using client_detail::status_text;
using http_internal::scrub_diagnostic;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each pair is a raw segment and its expected encoding. Unreserved characters (letters, digits,
// "-._~") pass through; every other byte becomes %XX in upper-case hex, including '%' itself, so
// "%2F" turns into "%252F". A segment made only of dots is fully encoded so it cannot act as a "."
// or ".." step, while "..a" is left alone.
TEST(PathSegmentTest, ReservedBytesAndDotSegmentsAreEncoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {"a/b", "a%2Fb"},
      {"?#[]@!$&'()*+,;=:", "%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A"},
      {"%2F", "%252F"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"..a", "..a"},
      {"sp ace\t\n", "sp%20ace%09%0A"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\xc3\xa4\xff", "%C3%A4%FF"},
  };
  for (const auto& [raw, encoded] : cases) {
    // Streaming the raw input names the failing case in the test output.
    EXPECT_EQ(path_segment(raw), encoded) << raw;
  }
}

TEST(StatusTextTest, StandardReasonOrUnknown) {
  // Known codes get their standard reason phrase after the number; codes without one, such as 299,
  // 999 and 0, get "<unknown status code>" instead.
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},         {401, "401 Unauthorized"},          {404, "404 Not Found"},
      {418, "418 I'm a teapot"}, {502, "502 Bad Gateway"},         {308, "308 Permanent Redirect"},
      {299, "299 <unknown status code>"}, {999, "999 <unknown status code>"}, {0, "0 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(ScrubDiagnosticTest, SecretsNeverReachTheLog) {
  std::string headers =
      "POST /login HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer SECRET-TOKEN\r\n"
      "proxy-authorization: Basic U0VDUkVU\r\nX-Api-Key: SECRET-KEY\r\nAccept: */*\r\n\r\n";
  // Header blocks are split on CRLF, and the blank line that ends the block produces no entry.
  // Outgoing lines get "> " and incoming ones "< ". Authorization and proxy-authorization are
  // redacted whatever their case. The last argument adds names to redact; "x-api-key" is given in
  // lower case yet still matches "X-Api-Key".
  EXPECT_THAT(scrub_diagnostic(CURLINFO_HEADER_OUT, headers, {"x-api-key"}),
              ElementsAre("> POST /login HTTP/1.1", "> Host: h", "> Authorization: [redacted]",
                          "> proxy-authorization: [redacted]", "> X-Api-Key: [redacted]", "> Accept: */*"));
  EXPECT_THAT(scrub_diagnostic(CURLINFO_HEADER_IN, "Set-Cookie: s=SECRET\r\n", {}),
              ElementsAre("< Set-Cookie: [redacted]"));
  // Bodies carry passwords (login) and tokens (its answer).
  EXPECT_THAT(scrub_diagnostic(CURLINFO_DATA_OUT, R"({"password":"SECRET"})", {}),
              ElementsAre("> [request body, 21 bytes]"));
  EXPECT_THAT(scrub_diagnostic(CURLINFO_DATA_IN, R"({"token":"SECRET"})", {}),
              ElementsAre("< [response body, 18 bytes]"));
  // TLS data yields no lines at all, while informational text gets "* " and loses its trailing
  // newline.
  EXPECT_THAT(scrub_diagnostic(CURLINFO_SSL_DATA_OUT, "SECRET", {}), IsEmpty());
  EXPECT_THAT(scrub_diagnostic(CURLINFO_TEXT, "Connected to h\n", {}), ElementsAre("* Connected to h"));
}

}  // namespace
}  // namespace quorvel
