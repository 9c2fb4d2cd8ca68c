#pragma once
// UTF-8 checks for text that comes from child processes and the file system.

#include <filesystem>
#include <string>
#include <string_view>

namespace wexel {

/// True when `bytes` is well-formed UTF-8: no overlong forms, surrogates or code points above
/// U+10FFFF. NUL bytes are well-formed characters here (GLib's validator stops at them).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` with each byte that is not part of a well-formed UTF-8 sequence, and each NUL,
/// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// A path as shown in messages and diagnostics: its bytes, with each byte that is not part of a
/// well-formed UTF-8 sequence replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace wexel
