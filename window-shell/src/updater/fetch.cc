/*
 * Fetches one URL over HTTPS with libcurl and keeps the whole body in memory, up to a byte limit.
 * get sets up the handle and hands a Transfer to both callbacks. on_header keeps the reason phrase
 * of the latest status line. on_body appends the body, or aborts the transfer on a refused status
 * or an oversized body by taking no bytes. After the transfer, get chooses its answer from the
 * flags that on_body set and from libcurl's result.
 */
#include "wexel/updater/fetch.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "wexel/text.h"

namespace wexel::fetch {
namespace {

// State that get shares with both callbacks through libcurl's user pointer; its flags say why
// on_body stopped the transfer.
struct Transfer {
  const Options* options = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  CURL* curl = nullptr;
  Response response;
  std::string reason;
  bool non_success = false;
  bool too_large = false;
  // Set by the first body chunk, so the stated length is checked and reserved only once.
  bool reserved = false;
};

bool success(long status) { return status >= 200 && status <= 299; }

// Nothing where the server stated no length, which libcurl reports as -1.
std::optional<std::uint64_t> content_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each status line (there is one per redirect or interim answer) starts a new reason.
  if (line.starts_with("HTTP/")) {
    t->reason.clear();
    // "HTTP/1.1 404 Not Found\r\n" yields "Not Found"; "HTTP/2 200\r\n" has no second space and
    // leaves the reason empty for reason_phrase to fill.
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) {
        std::string_view reason = line.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
        t->reason = std::string(reason);
      }
    }
  }
  // Taking fewer bytes than given would make libcurl abort the transfer.
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!success(status)) {
    // The body of a refusal is of no use; stop reading it.
    t->non_success = true;
    // Returning 0 aborts the transfer with a write error; get then reports the status rather than
    // that error.
    return 0;
  }
  auto total = content_length(t->curl);
  if (!t->reserved) {
    t->reserved = true;
    if (total && *total > t->options->max_bytes) {
      t->too_large = true;
      return 0;
    }
    // Reserving the stated length keeps the buffer at the package's size, not twice it.
    if (total) t->response.body.reserve(*total);
  }
  // Catches bodies that state no length or grow past the length they stated.
  if (t->response.body.size() + n > t->options->max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.insert(t->response.body.end(), data, data + n);
  // The callback may be empty; total is nothing when no length was stated.
  if (*t->on_chunk) (*t->on_chunk)(n, total);
  return n;
}

void global_init() {
  static std::once_flag once;
  // curl_global_init must run once per process before any handle is used, whatever thread asks
  // first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The server's own phrase wins; a status with none and no entry here, 418 say, gets "<unknown
// status code>".
std::string reason_phrase(long status, std::string given) {
  if (!given.empty()) return given;
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

std::expected<Response, std::string> get(const std::string& url, const Options& options,
                                         const ChunkCallback& on_chunk) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("cannot start an HTTP request"));
  Transfer t;
  t.options = &options;
  t.on_chunk = &on_chunk;
  t.curl = curl.get();

  std::string accept = "Accept: " + options.accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, accept.c_str()),
                                                                      curl_slist_free_all);
  // libcurl writes a detailed message here on failure; left empty, the generic text for the result
  // code is used instead.
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  // Aborts once the rate stays under 1 byte per second for stall_timeout_s seconds.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "wexel-updater/1");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Certificates are checked against the system store (or SSL_CERT_FILE / SSL_CERT_DIR).
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);

  CURLcode rc = curl_easy_perform(c);
  // The status of the last response, after any redirects.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  // Checked first, because that abort also leaves a failed result code.
  if (t.too_large) {
    return std::unexpected(fill("response exceeds the limit of {} bytes", {std::to_string(options.max_bytes)}));
  }
  // A refused status aborts the body, so it is reported even though the result code is an error,
  // as "`<status_failure>: 404 Not Found`".
  if (rc == CURLE_OK || t.non_success) {
    if (!success(t.response.status)) {
      return std::unexpected("`" + options.status_failure + ": " + std::to_string(t.response.status) + " " +
                             reason_phrase(t.response.status, t.reason) + "`");
    }
    if (rc == CURLE_OK) return std::move(t.response);
  }
  return std::unexpected(fill("request to {} failed: {}", {url, *error ? error : curl_easy_strerror(rc)}));
}

}  // namespace wexel::fetch
