#pragma once
// Origins of page addresses as the web engine computes them, so that the navigation filter
// and the permission check agree with what a page really is.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wexel {

/// The scheme under which the window shell serves an application's own assets; its pages
/// ("wexel://localhost/...") have a tuple origin like web pages.
inline constexpr std::string_view kAppScheme = "wexel";
inline constexpr std::string_view kAppHost = "localhost";

struct WebOrigin {
  std::string scheme;      ///< lower case; empty for an opaque origin
  std::string host;        ///< as the engine normalises it ("127.0.0.1", "[::1]", "example.com")
  std::uint16_t port = 0;  ///< the explicit port; 0 when it is the scheme's default or absent

  bool opaque() const { return scheme.empty(); }
  /// The ASCII serialisation: "scheme://host" plus ":port" unless the port is the scheme's
  /// default; "null" for an opaque origin.
  std::string serialize() const;
  /// The port in use: the explicit one, else the scheme's default (80 for http, 443 for https),
  /// else 0.
  std::uint16_t effective_port() const;

  friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};

/// The origin of `url`. Web schemes (http, https, ws, wss, ftp) and kAppScheme with a host
/// have a tuple origin; every other scheme (about:, data:, file:, blob:, javascript:, any
/// scheme of another program) has an opaque one. An error text when `url` is not an absolute
/// URL. Safe on any thread.
std::expected<WebOrigin, std::string> web_origin(std::string_view url);

}  // namespace wexel
