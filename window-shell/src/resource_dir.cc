/*
 * Finds the resource directory: the given environment value when set and non-empty, otherwise
 * "resources" beside the executable. It must be an existing directory and is returned as an
 * absolute path.
 */
#include <cstdlib>
#include <filesystem>

#include "wexel/app.h"
#include "wexel/text.h"

namespace wexel {

std::expected<std::string, std::string> find_resource_dir(const char* env_value,
                                                          const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  // For example, with no environment value and the executable /opt/app/bin/app, the result is
  // /opt/app/bin/resources.
  fs::path dir = env_value && *env_value ? fs::path(env_value) : executable.parent_path() / "resources";
  std::error_code ec;
  // An error while checking counts as not a directory.
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected(wexel::fill("resource directory {} is not a directory", {dir.string()}));
  }
  // Absolute, so that it still names the same place for a child started in another directory.
  if (dir.is_relative()) {
    auto absolute = fs::absolute(dir, ec);
    if (ec) return std::unexpected(wexel::fill("resource directory {}: {}", {dir.string(), ec.message()}));
    dir = std::move(absolute);
  }
  return dir.string();
}

std::expected<std::string, std::string> App::resource_dir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(wexel::fill("cannot find the executable's path: {}", {ec.message()}));
  return find_resource_dir(std::getenv("VELLMAR_RESOURCE_DIR"), exe);
}

}  // namespace wexel
