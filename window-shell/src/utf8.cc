#include "wexel/utf8.h"

#include <glib.h>

namespace wexel {

bool is_valid_utf8(std::string_view bytes) {
  // GLib refuses NUL inside a length-bounded text, so each NUL-free run is checked alone.
  while (!bytes.empty()) {
    const std::size_t nul = bytes.find('\0');
    const std::string_view run = bytes.substr(0, nul);
    if (!g_utf8_validate_len(run.data(), run.size(), nullptr)) return false;
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // GLib's repair puts one U+FFFD in place of each stray byte, a NUL included.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace wexel
