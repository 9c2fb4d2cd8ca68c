#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace host_text {

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points
/// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// A path as shown in messages and diagnostics: its bytes, with non-UTF-8 parts replaced.
inline std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace host_text
