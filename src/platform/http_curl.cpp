// HttpClient on libcurl's multi interface.
//
// One multi handle lives on a thread of its own, which waits in
// curl_multi_poll for socket activity, time-outs, or a wake-up that says a
// new request is queued. Callers never touch libcurl: send() queues a
// transfer and suspends; the transfer's completion is posted back to the
// caller's executor. The multi handle keeps the connection cache, so every
// caller shares one pool of kept-alive connections.
#include "platform/http.hpp"
#include "platform/http_internal.hpp"
#include "platform/log.hpp"

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quorvel {
namespace {

constexpr std::string_view kLogTarget = "quorveld::http";
constexpr long kMaxRedirects = 10;
constexpr long kMaxPooledConnections = 16;
constexpr std::size_t kMaxIdleHandles = 16;

void init_libcurl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct ParsedUrl {
  std::string text;    // as libcurl normalised it
  std::string scheme;  // lower case
};

// The same parser the transfer will use, so what passes here is what is sent.
Result<ParsedUrl> parse_url(const std::string& url) {
  CURLU* handle = curl_url();
  ParsedUrl parsed;
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* text = nullptr;
    char* scheme = nullptr;
    curl_url_get(handle, CURLUPART_URL, &text, 0);
    curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
    parsed.text = text;
    parsed.scheme = scheme;
    curl_free(text);
    curl_free(scheme);
  }
  curl_url_cleanup(handle);
  if (rc == CURLUE_BAD_SCHEME || url.find("://") == std::string::npos) {
    return Error("builder error", Error("relative URL without a base: `" + url + "`"));
  }
  if (rc != CURLUE_OK) return Error("builder error", Error(curl_url_strerror(rc)));
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return Error("builder error", Error("URL scheme is not allowed: `" + parsed.scheme + "`"));
  }
  return parsed;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(HttpSettings settings, http_internal::ProxyEnvironment proxies)
      : settings_(settings),
        proxies_(std::move(proxies)),
        ca_file_(env_or_empty("SSL_CERT_FILE")),
        ca_dir_(env_or_empty("SSL_CERT_DIR")),
        multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
    thread_ = std::thread([this] { run(); });
  }

  ~CurlHttpClient() override;

  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override;

 private:
  struct Transfer {
    HttpRequest request;
    ParsedUrl url;
    std::string body;
    curl_slist* headers = nullptr;
    CURL* easy = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    std::vector<std::string> sensitive;
    std::function<void(Result<HttpResponse>)> complete;
    ~Transfer() { curl_slist_free_all(headers); }
  };

  void queue(std::unique_ptr<Transfer> transfer);
  void run();
  void start(std::unique_ptr<Transfer> transfer);
  void finish(CURL* easy, CURLcode code);
  void configure(Transfer& t);

  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static int on_debug(CURL* easy, curl_infotype type, char* data, size_t size, void* user);

  const HttpSettings settings_;
  const http_internal::ProxyEnvironment proxies_;
  const std::string ca_file_;
  const std::string ca_dir_;
  CURLM* multi_;

  std::mutex mutex_;  // guards queued_ and stopping_
  std::vector<std::unique_ptr<Transfer>> queued_;
  bool stopping_ = false;

  // Touched only by the transfer thread.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  std::vector<CURL*> idle_handles_;

  std::thread thread_;
};

CurlHttpClient::~CurlHttpClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  // Whatever is still in flight fails; its callers resume with the error.
  auto shut_down = [](Transfer& t) {
    t.complete(Error("error sending request for url (" + t.url.text + ")",
                     Error("the HTTP client was shut down")));
  };
  for (auto& t : queued_) shut_down(*t);
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    shut_down(*t);
  }
  for (CURL* easy : idle_handles_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
}

asio::awaitable<Result<HttpResponse>> CurlHttpClient::send(HttpRequest request) {
  auto url = parse_url(request.url);
  if (!url) co_return std::move(url).error();

  auto transfer = std::make_unique<Transfer>();
  transfer->url = std::move(*url);
  transfer->request = std::move(request);

  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HttpResponse>)>(
      [this, &transfer](auto handler) {
        // The caller's loop must not run out of work while it waits on a
        // thread it does not know about.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The handler moves on with the post: once the caller has run, its
        // coroutine's remains must not be let go of on this thread, whose
        // loop may be gone by then.
        transfer->complete = [shared, work](Result<HttpResponse> result) mutable {
          asio::post(work.get_executor(), [handler = std::move(shared), result = std::move(result)]() mutable {
            (*handler)(std::move(result));
          });
          work.reset();
        };
        queue(std::move(transfer));
      },
      asio::use_awaitable);
}

void CurlHttpClient::queue(std::unique_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

void CurlHttpClient::run() {
  std::vector<std::unique_ptr<Transfer>> arrived;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      arrived.swap(queued_);
    }
    for (auto& t : arrived) start(std::move(t));
    arrived.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    // libcurl shortens the wait to its own next time-out.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

void CurlHttpClient::start(std::unique_ptr<Transfer> transfer) {
  CURL* easy;
  if (!idle_handles_.empty()) {
    easy = idle_handles_.back();
    idle_handles_.pop_back();
  } else {
    easy = curl_easy_init();
  }
  transfer->easy = easy;
  configure(*transfer);
  active_.emplace(easy, std::move(transfer));
  curl_multi_add_handle(multi_, easy);
}

void CurlHttpClient::configure(Transfer& t) {
  CURL* easy = t.easy;
  const HttpRequest& req = t.request;

  curl_easy_setopt(easy, CURLOPT_URL, t.url.text.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlHttpClient::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);

  // Verification stays on (libcurl's default); only where the roots come from changes.
  if (!ca_file_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
  if (!ca_dir_.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir_.c_str());

  // Set explicitly (an empty proxy means none), so libcurl's own, narrower
  // reading of the environment never applies.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxies_.for_scheme(t.url.scheme).c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());

  for (const auto& h : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.headers = curl_slist_append(t.headers, line.c_str());
    if (h.sensitive) t.sensitive.push_back(h.name);
  }
  // No "Expect: 100-continue" round trip for large bodies, and no form
  // Content-Type that the caller did not ask for.
  t.headers = curl_slist_append(t.headers, "Expect:");
  if (req.body && !has_header(req.headers, "content-type")) {
    t.headers = curl_slist_append(t.headers, "Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);

  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.body || req.method == "POST") {
    const std::string& body = req.body ? *req.body : t.body;  // t.body is empty here
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (log::enabled(log::Level::debug, kLogTarget)) {
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &CurlHttpClient::on_debug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &t);
  }
}

size_t CurlHttpClient::on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

int CurlHttpClient::on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  const auto& t = *static_cast<Transfer*>(user);
  for (const auto& line : http_internal::scrub_diagnostic(type, std::string_view(data, size), t.sensitive)) {
    log::write(log::Level::debug, kLogTarget, line);
  }
  return 0;
}

void CurlHttpClient::finish(CURL* easy, CURLcode code) {
  curl_multi_remove_handle(multi_, easy);
  auto node = active_.extract(easy);
  std::unique_ptr<Transfer> t = std::move(node.mapped());

  Result<HttpResponse> result = HttpResponse{};
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result = HttpResponse{status, std::move(t->body)};
  } else {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    std::string description = t->error[0] != '\0' ? t->error : curl_easy_strerror(code);
    Error cause = os_errno != 0 ? Error(description, Error::os(static_cast<int>(os_errno))) : Error(description);
    result = Error("error sending request for url (" + t->url.text + ")", std::move(cause));
  }

  // Keep the handle for the next request; the connections themselves stay
  // in the multi handle's cache either way.
  curl_easy_reset(easy);
  if (idle_handles_.size() < kMaxIdleHandles) {
    idle_handles_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
  t->complete(std::move(result));
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(HttpSettings settings) {
  init_libcurl_once();
  return std::make_shared<CurlHttpClient>(settings, http_internal::ProxyEnvironment::read());
}

}  // namespace quorvel
