#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace appctx {

/// A glob pattern for window and web-view labels: "*" matches any run of characters, "?" one
/// character, "[abc]", "[a-z]" and "[!a-z]" a class, and "\" makes the next character literal.
/// Labels have no path separators, so "*" crosses every character.
class Glob {
 public:
  /// Nothing when the pattern is malformed (an unclosed class or a trailing "\").
  static std::optional<Glob> parse(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

}  // namespace appctx
