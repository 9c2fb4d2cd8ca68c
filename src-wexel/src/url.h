#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace appctx {

/// A parsed absolute URL, following the WHATWG URL standard closely enough for origin checks:
/// scheme and host are canonical (lower case, IPv4 numbers normalised, IPv6 compressed), a
/// scheme's default port is dropped, and special-scheme paths are dot-segment-normalised.
/// Hosts with non-ASCII characters (which would need IDNA processing) are rejected.
struct Url {
  std::string scheme;    ///< lower case, without ":"
  std::string username;  ///< percent-encoded as in the serialisation
  std::string password;
  std::optional<std::string> host;  ///< absent for URLs such as "mailto:x"; IPv6 kept in brackets
  std::optional<std::uint16_t> port;  ///< absent when not given or equal to the scheme's default
  std::string path;                   ///< serialised path ("/" at least for special schemes)
  std::optional<std::string> query;   ///< without "?"
  std::optional<std::string> fragment;  ///< without "#"

  /// Parses an absolute URL; nothing when the input is not a valid absolute URL.
  static std::optional<Url> parse(std::string_view input);

  /// The URL as text, the same as the WHATWG `href`.
  std::string href() const;
  /// The ASCII serialisation of the origin: "scheme://host[:port]" for http, https, ws, wss
  /// and ftp, "null" (an opaque origin) for every other scheme.
  std::string origin() const;
  /// Whether the scheme is one of the WHATWG special schemes (http, https, ws, wss, ftp, file).
  bool is_special() const;
  /// The port written in the URL or else the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const;

  bool operator==(const Url&) const = default;
};

/// The default port of a special scheme (80 for http, 443 for https, ...).
std::optional<std::uint16_t> default_port(std::string_view scheme);

/// A URL pattern of whole components, as used by capabilities for remote pages, e.g.
/// "http://127.0.0.1:*". Each component is either "*" (anything) or one exact value; a
/// component left out of the pattern text matches anything, so "http://127.0.0.1:*" admits
/// every path, query and fragment on any port of 127.0.0.1 over plain HTTP.
class UrlPattern {
 public:
  /// Parses "scheme://host[:port][path][?query][#fragment]"; nothing when the text is not of
  /// that shape or a component holds a wildcard mixed with other characters.
  static std::optional<UrlPattern> parse(std::string_view pattern);

  bool matches(const Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;                  ///< canonical host
  std::optional<std::string> port_;   ///< "*", "" (default port) or digits; absent = anything
  std::optional<std::string> path_;   ///< absent = anything
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace appctx
