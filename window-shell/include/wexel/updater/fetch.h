#pragma once
// One HTTPS GET into memory with libcurl, for the update check and the package download.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wexel::fetch {

struct Options {
  std::string accept;             ///< value of the Accept header
  std::uint64_t max_bytes = 0;    ///< a larger body (stated or received) fails the request
  long connect_timeout_s = 30;
  /// The request fails when no byte arrives for this long.
  long stall_timeout_s = 60;
  /// Prefix of the failure text for a status other than success, before ": {status} {reason}".
  std::string status_failure = "request failed with status";
};

struct Response {
  long status = 0;
  std::vector<std::uint8_t> body;
};

/// Called once per received chunk of a successful response: the chunk's length and the total
/// length when the server stated one (its Content-Length).
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

/// GETs `url` (https only, redirects followed within https). A status outside 200-299 is a
/// failure whose text is "`{status_failure}: {status} {reason}`".
std::expected<Response, std::string> get(const std::string& url, const Options& options,
                                         const ChunkCallback& on_chunk = {});

/// The reason phrase the server gave, or the standard one when it gave none (HTTP/2).
std::string reason_phrase(long status, std::string given);

}  // namespace wexel::fetch
