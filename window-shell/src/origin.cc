/*
 * Derives a web origin from a URL with WebKit's parser and serializes it. Only the app scheme and
 * the listed web schemes with a non-empty host get scheme, host and port. Any other parsed URL
 * yields a default-constructed WebOrigin.
 */
#include "wexel/origin.h"

#include <webkit2/webkit2.h>

#include <array>

namespace wexel {
namespace {

constexpr std::array<std::string_view, 5> kWebSchemes = {"http", "https", "ws", "wss", "ftp"};

bool has_tuple_origin(std::string_view scheme) {
  if (scheme == kAppScheme) return true;
  for (std::string_view web : kWebSchemes) {
    if (scheme == web) return true;
  }
  return false;
}

}  // namespace

std::string WebOrigin::serialize() const {
  if (opaque()) return "null";
  std::string text = scheme + "://" + host;
  if (port != 0) text += ":" + std::to_string(port);
  return text;
}

// Port 0 means none was given, so the scheme's default applies. Other schemes, the app scheme
// included, get 0.
std::uint16_t WebOrigin::effective_port() const {
  if (port != 0) return port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

std::expected<WebOrigin, std::string> web_origin(std::string_view url) {
  const std::string text(url);
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(text.c_str());
  const char* scheme = webkit_security_origin_get_protocol(origin);
  const char* host = webkit_security_origin_get_host(origin);
  WebOrigin result;
  const bool parsed = scheme != nullptr;
  // A URL WebKit parsed but whose scheme has no tuple origin still succeeds, with the default
  // origin.
  if (parsed && host != nullptr && *host != '\0' && has_tuple_origin(scheme)) {
    result.scheme = scheme;
    result.host = host;
    result.port = webkit_security_origin_get_port(origin);
  }
  webkit_security_origin_unref(origin);
  if (!parsed) return std::unexpected("not an absolute URL: " + text);
  return result;
}

}  // namespace wexel
