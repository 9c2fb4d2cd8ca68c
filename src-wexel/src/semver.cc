/*
 * Parses, prints and orders semantic versions. SemVer::parse cuts off the build part after the
 * first "+", then the pre-release part after the first "-" of what is left, and last reads exactly
 * three dot-separated numbers. to_string joins the parts back together, and operator<=> ranks
 * versions by the three numbers, then by pre-release identifiers, ignoring build identifiers. The
 * helpers in the anonymous namespace hold the digit, identifier and comparison rules that these
 * share.
 */
#include "semver.h"

#include <charconv>

namespace appctx {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Rejects leading zeros such as "01" but keeps a lone "0". from_chars reports an error for
  // values above 2^64−1, and such values also yield nothing.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits dot-separated identifiers; nothing when one is empty or has a foreign character.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_strict) {
  std::vector<std::string> out;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // An empty part, as in "1.0.0-" or "1.0.0-rc..1", rejects the whole list.
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!is_ident_char(c)) return std::nullopt;
    // Numeric pre-release identifiers must not have leading zeros; build ones may.
    if (numeric_strict && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Equal-length digit strings compare as numbers; a longer one (no leading zeros) is larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  // Numeric identifiers rank below alphanumeric ones, so "1" < "alpha". Two alphanumeric ones
  // compare bytewise in ASCII order, so "Beta" < "alpha".
  if (an) return std::weak_ordering::less;
  if (bn) return std::weak_ordering::greater;
  return a <=> b;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build part is cut off first, so in "1.0.0+x-y" the "-" belongs to the build and is not
  // taken as a pre-release.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first "-" starts the pre-release, so hyphens after it stay inside the identifier:
  // "1.0.0-rc-1" has the single identifier "rc-1".
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release part ranks above any of its pre-releases.
  if (a.pre.empty() && b.pre.empty()) return std::weak_ordering::equivalent;
  if (a.pre.empty()) return std::weak_ordering::greater;
  if (b.pre.empty()) return std::weak_ordering::less;
  // Shared identifiers are compared pairwise. If all of them are equal, the longer list ranks
  // higher, so 1.0.0-alpha < 1.0.0-alpha.1.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  return a.pre.size() <=> b.pre.size();
}

}  // namespace appctx
