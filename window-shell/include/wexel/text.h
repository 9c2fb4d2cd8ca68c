#pragma once
// Texts for people: "{}" placeholders filled in order (the standard library of this compiler
// has no std::format), and status messages clipped to what a page shows.

#include <initializer_list>
#include <string>
#include <string_view>

namespace wexel {

inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

/// An operating-system error as messages name it: "{description} (os error {number})".
std::string os_error_text(int error_number);

/// A status message as pages get it: bytes that are not UTF-8 replaced by U+FFFD, and a text
/// longer than `max_chars` code points cut to that many and "…".
std::string clip_text(std::string_view text, std::size_t max_chars = 180);

}  // namespace wexel
