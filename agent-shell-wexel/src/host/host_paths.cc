/*
 * Builds the install-tree paths that one host launch uses, all from the resource directory: the
 * Node.js executable, the entry script, the app and web builds, the engine directory and the
 * packaged Python interpreter. Only the interpreter must exist.
 */
#include <array>
#include <cstdlib>

#include "host.h"
#include "wexel/utf8.h"

namespace node_host {

namespace fs = std::filesystem;

std::expected<HostPaths, std::string> HostPaths::resolve(const fs::path& resource_dir,
                                                         const DesktopConfig& config) {
  const fs::path node_host = resource_dir / "node-host";
  const fs::path app_dist = node_host / "app-dist";
  const fs::path runtime_dir = resource_dir / "python-runtime" / "linux-x64";

  // The packaged runtime has shipped in several layouts; the first interpreter found wins.
  const std::array<fs::path, 4> candidates = {
      runtime_dir / "python" / "python3",
      runtime_dir / "python/bin" / "python3",
      runtime_dir / "python3",
      runtime_dir / "bin" / "python3",
  };
  // Points into `candidates`, which outlives the loop, so the chosen path is copied only at the
  // return.
  const fs::path* sidecar_python = nullptr;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // The error_code overload reports an unreadable path as no match instead of throwing, so the
    // search moves on to the next layout.
    if (fs::is_regular_file(candidate, ec)) {  // follows symbolic links
      sidecar_python = &candidate;
      break;
    }
  }
  if (sidecar_python == nullptr) {
    return std::unexpected("packaged Python sidecar runtime is missing under " +
                           wexel::display_path(runtime_dir));
  }

  fs::path node = resource_dir / "node/node";
  // The override replaces the default without any check that it exists.
  if (const char* override_node = std::getenv("VELLMAR_WEXEL_NODE")) node = override_node;

  return HostPaths{
      .node = std::move(node),
      .server = app_dist / "products" / config.app_slug / "server.js",
      .app_dist = app_dist,
      .web_dist = node_host / "web-dist",
      .engine_dir = resource_dir / "engine",
      .sidecar_python = *sidecar_python,
  };
}

}  // namespace node_host
