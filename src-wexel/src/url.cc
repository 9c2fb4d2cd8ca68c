/*
 * Parses absolute URL text into scheme, userinfo, host, port, path, query and fragment along the
 * lines of the WHATWG URL standard, serialises the result, and matches URLs against simple
 * patterns. Url::parse trims the text, takes the scheme, cuts off fragment and query, then reads
 * an optional authority and a path. Hosts go through parse_host, which handles bracketed IPv6,
 * opaque hosts of non-special schemes, and domains that may turn out to be IPv4 numbers. href()
 * and origin() serialise from the parsed fields. UrlPattern::parse normalises a pattern's host and
 * port the same way, so matches() can compare components as plain strings.
 */
#include "url.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

namespace appctx {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that passed is_hex. Letters go through lower, so "A" and "a" both give 10.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// c0 escapes only controls and bytes outside 0x20–0x7e. query, special_query, path and userinfo
// each add characters to the set before them, while fragment is a separate small set.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::c0) return false;
  if (set == EncodeSet::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

// A byte in the set becomes "%" plus two uppercase hex digits: a space (0x20) becomes "%20", and
// byte 0xC3 becomes "%C3". Multi-byte UTF-8 is therefore escaped byte by byte.
void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Turns a "%" with hex digits after it into that byte, so "%41x" decodes to "Ax". A "%" not
    // followed by hex digits is copied unchanged.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  // Adds controls, "%" and DEL to the host set. It runs after percent-decoding, so any "%" still
  // present then is rejected.
  return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7f;
}

// One part of a dotted IPv4 address: decimal, octal with a leading "0", or hex with "0x".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" prefix reads as zero.
  if (s.empty()) return 0;
  for (char c : s) {
    bool ok = radix == 16 ? is_hex(c) : (radix == 8 ? (c >= '0' && c <= '7') : is_digit(c));
    if (!ok) return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, radix);
  // Values beyond 64 bits are certainly out of range; cap them to fail the range check.
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// One trailing dot is ignored. The host counts as numeric when its last label is all digits or a
// valid hex or octal number such as "0x1f"; such a host must then parse as IPv4, so "example.0x1"
// fails instead of being kept as a domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills every byte the earlier ones leave: below 2^8 with four parts, 2^24 with
  // two, 2^32 with one. For example, "1.65535" gives (1<<24) + 65535, printed as 1.0.255.255.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(address >> 24), unsigned(address >> 16 & 255),
                unsigned(address >> 8 & 255), unsigned(address & 255));
  return std::string(buf);
}

// Reads up to eight 16-bit pieces of up to four hex digits each, and remembers where "::" occurred
// in compress. After the loop, the pieces read after "::" are swapped to the end of the array, so
// "1::2" ends as 1:0:0:0:0:0:0:2.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four digits are read per piece. A fifth digit leaves p on a hex digit, which the
    // separator check below rejects.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read were really the first IPv4 octet, so p rewinds over them and they are
      // read again as decimal.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int v = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          // A zero followed by more digits, as in "01", fails.
          if (v == -1) v = n;
          else if (v == 0) return std::nullopt;
          else v = v * 10 + n;
          if (v > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A ":" that ends the input fails, so "1:2:" is rejected.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::", exactly eight pieces are required.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict ">" keeps the earliest of equally long runs, and best_len starting at 1 means a
    // lone zero piece is never compressed: 1:0:0:2:0:0:3:4 prints as [1::2:0:0:3:4].
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    // At the run, a second ":" (or "::" at the start) is written and zero pieces are skipped up to
    // the next nonzero one. A run that reaches the end gives "[1::]".
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // "%x" writes lowercase hex without leading zeros, at most "ffff", which fits the buffer.
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    // Strips the brackets and prints the address in its canonical compressed form.
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return serialize_ipv6(*v6);
  }
  // Non-special schemes keep an opaque host. Forbidden characters fail; the rest is kept with its
  // case and with controls and non-ASCII bytes percent-encoded.
  if (!special) {
    for (char c : input)
      if (is_forbidden_host_char(c)) return std::nullopt;
    std::string out;
    append_encoded(out, input, EncodeSet::c0);
    return out;
  }
  // Special hosts are percent-decoded and lowercased before checking, so "%41.COM" becomes
  // "a.com".
  std::string domain = percent_decode(input);
  // Internationalised names would need IDNA processing, which this parser does not do; such
  // hosts are rejected rather than compared in a form that differs from the browser's.
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  for (char c : domain)
    if (is_forbidden_domain_char(c)) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Matches "." and its percent-encoded forms "%2e" and "%2E".
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  // Any other length is lowercased first, so ".%2E" and "%2E%2e" also count as "..".
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Parses a hierarchical path (starting at a "/" or, for special schemes, "\" or nothing) into
// its serialised form with "." and ".." segments resolved.
std::string parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) in.remove_prefix(1);
  std::size_t start = 0;
  // ".." removes the previous segment (nothing at the root), and "." or ".." at the end leaves an
  // empty last segment so the path keeps its trailing "/". For example, "/a/b/.." gives "/a/" and
  // "/a/./b" gives "/a/b".
  for (std::size_t i = 0; i <= in.size(); ++i) {
    bool sep = i == in.size() || in[i] == '/' || (special && in[i] == '\\');
    if (!sep) continue;
    std::string_view seg = in.substr(start, i - start);
    bool at_end = i == in.size();
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (at_end) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, seg, EncodeSet::path);
      segments.push_back(std::move(encoded));
    }
    start = i + 1;
  }
  std::string out;
  // Each segment gets a leading "/", so the input "/" serialises as "/".
  for (const std::string& s : segments) out += "/" + s;
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

// file and non-special schemes have no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> Url::parse(std::string_view raw) {
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string cleaned;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view in = cleaned;

  Url url;
  std::size_t colon = in.find(':');
  // The scheme runs up to the first ":" and must start with a letter. Relative references such as
  // "/path" and "1ab:x" yield nothing.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(in[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = in[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += lower(c);
  }
  in.remove_prefix(colon + 1);
  bool special = url.is_special();

  // The query and fragment end everything else.
  std::string_view rest = in;
  // Fragment and query are cut off before authority and path are read, so a "?" or "#" never
  // reaches the host or path parsing.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string f;
    append_encoded(f, rest.substr(hash + 1), EncodeSet::fragment);
    url.fragment = std::move(f);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query_text;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query_text = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    // Special schemes take an authority however many slashes precede it (even none).
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (url.scheme != "file") {
      // The last "@" ends the userinfo, so "a@b@host" gets the username "a%40b".
      if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        std::size_t c = userinfo.find(':');
        append_encoded(url.username, userinfo.substr(0, c), EncodeSet::userinfo);
        if (c != std::string_view::npos)
          append_encoded(url.password, userinfo.substr(c + 1), EncodeSet::userinfo);
      }
      // The port follows the last ":" outside brackets.
      std::size_t port_colon = std::string_view::npos;
      bool in_brackets = false;
      for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
          port_colon = i;
          break;
        }
      }
      if (port_colon != std::string_view::npos) {
        std::string_view port_text = authority.substr(port_colon + 1);
        authority = authority.substr(0, port_colon);
        if (!port_text.empty()) {
          std::uint32_t value = 0;
          for (char c : port_text) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
            // Each digit is checked against 65535 as it is added, so a long run of digits fails
            // before the value can overflow.
            if (value > 65535) return std::nullopt;
          }
          if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
        }
      }
      if (authority.empty()) {
        if (special) return std::nullopt;
        url.host = "";
      } else {
        url.host = parse_host(authority, special);
        if (!url.host) return std::nullopt;
      }
      if (!special && url.host->empty() && (!url.username.empty() || !url.password.empty() || url.port))
        return std::nullopt;
    } else {
      if (authority.empty()) {
        url.host = "";
      } else {
        url.host = parse_host(authority, true);
        if (!url.host) return std::nullopt;
        // For file URLs, "localhost" means the local machine and is stored as an empty host.
        if (*url.host == "localhost") url.host = "";
      }
    }
  } else if (url.scheme == "file") {
    url.host = "";
  }

  if (!special && has_authority && rest.empty()) {
    // "foo://host" has an empty path, unlike "http://host", whose path is "/".
  } else if (has_authority || special || (!rest.empty() && rest[0] == '/')) {
    url.path = parse_path(rest, special);
    // Special URLs thus always have a path of at least "/".
    if (special && url.path.empty()) url.path = "/";
  } else {
    // An opaque path such as "mailto:someone" or "data:text/plain,x".
    append_encoded(url.path, rest, EncodeSet::c0);
  }

  if (query_text) {
    std::string q;
    // "'" is escaped in the query only for special schemes.
    append_encoded(q, *query_text, special ? EncodeSet::special_query : EncodeSet::query);
    url.query = std::move(q);
  }
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

// Userinfo is written only when it is non-empty. A hostless URL whose path starts with "//" gets
// "/." in front, so re-parsing its text cannot mistake the path for an authority.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Only http(s), ws(s) and ftp have a tuple origin, and Url::parse always gives them a host. The
// default port is absent because the parser dropped it. A blob URL takes the origin of the http(s)
// URL in its path; everything else, including file, is "null".
std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = Url::parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  UrlPattern p;
  p.text_ = std::string(pattern);
  std::size_t sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : pattern.substr(0, sep)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    p.scheme_ += lower(c);
  }
  std::string_view rest = pattern.substr(sep + 3);

  auto take = [&](char mark) -> std::optional<std::string> {
    std::size_t at = rest.find(mark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string value(rest.substr(at + 1));
    rest = rest.substr(0, at);
    return value;
  };
  p.fragment_ = take('#');
  p.query_ = take('?');
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    p.path_ = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }

  std::size_t port_colon = rest.rfind(':');
  if (port_colon != std::string_view::npos && rest.find(']', port_colon) == std::string_view::npos) {
    std::string port(rest.substr(port_colon + 1));
    rest = rest.substr(0, port_colon);
    // "*" admits any port; otherwise only digits are allowed, and an empty port after "h:" means
    // the default one.
    if (port != "*") {
      for (char c : port)
        if (!is_digit(c)) return std::nullopt;
    }
    p.port_ = std::move(port);
  } else {
    // A pattern that names a host but no port admits only the scheme's default port.
    p.port_ = "";
  }
  if (rest.empty()) return std::nullopt;
  if (rest == "*") {
    p.host_ = "*";
  } else {
    // A host is either "*" alone or free of wildcards. parse_host normalises it like a URL host,
    // so "EXAMPLE.com" matches the parsed host "example.com".
    if (rest.find('*') != std::string_view::npos) return std::nullopt;
    auto host = parse_host(rest, is_special_scheme(p.scheme_));
    if (!host) return std::nullopt;
    p.host_ = std::move(*host);
  }
  // Whole-component wildcards only.
  for (const auto* part : {&p.path_, &p.query_, &p.fragment_})
    if (*part && **part != "*" && (*part)->find('*') != std::string::npos) return std::nullopt;
  if (p.port_ && !p.port_->empty() && *p.port_ != "*") {
    unsigned long v = 0;
    for (char c : *p.port_) {
      v = v * 10 + (c - '0');
      if (v > 65535) return std::nullopt;
    }
    // A default port in the pattern means what the URL parser makes of it: no port.
    if (default_port(p.scheme_) == v) p.port_ = "";
    else p.port_ = std::to_string(v);
  }
  return p;
}

bool UrlPattern::matches(const Url& url) const {
  if (scheme_ != url.scheme) return false;
  if (host_ != "*" && (!url.host || *url.host != host_)) return false;
  if (port_ && *port_ != "*") {
    std::string port = url.port ? std::to_string(*url.port) : std::string();
    if (port != *port_) return false;
  }
  auto component = [](const std::optional<std::string>& pat, const std::string& value) {
    return !pat || *pat == "*" || *pat == value;
  };
  return component(path_, url.path) && component(query_, url.query.value_or("")) &&
         component(fragment_, url.fragment.value_or(""));
}

}  // namespace appctx
