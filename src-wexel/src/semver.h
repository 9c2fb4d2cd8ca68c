#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appctx {

/// A semantic version (semver 2.0.0): MAJOR.MINOR.PATCH with optional pre-release and build parts.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    ///< dot-separated pre-release identifiers, empty if none
  std::vector<std::string> build;  ///< dot-separated build identifiers, empty if none

  /// Parses strict semver text (no leading "v", no leading zeros in numbers, no empty
  /// identifiers); nothing when the text is not a semantic version.
  static std::optional<SemVer> parse(std::string_view text);

  /// The canonical text, e.g. "0.2.43" or "1.0.0-rc.1+build.5".
  std::string to_string() const;

  /// Precedence as semver defines it: the build part is ignored, so "1.0.0+a" and "1.0.0+b"
  /// are equivalent but not equal.
  friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

}  // namespace appctx
