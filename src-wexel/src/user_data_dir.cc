/*
 * Resolves the per-user data directory from three inputs in a fixed order: the environment value,
 * then the configured name under the home directory, then an error. The second overload only
 * gathers those inputs from the running process.
 */
#include "user_data_dir.h"

#include <cstdlib>

#include "wexel/home_dir.h"

namespace appctx {

std::expected<std::filesystem::path, std::string> user_data_dir(const char* env_value,
                                                                const std::optional<std::filesystem::path>& home,
                                                                std::string_view data_dir_name) {
  if (env_value) return std::filesystem::path(env_value);
  if (!home) return std::unexpected(std::string("unknown path"));
  return *home / data_dir_name;
}

std::expected<std::filesystem::path, std::string> user_data_dir(const DesktopConfig& config) {
  // Reads the environment and the home directory on every call; nothing is cached between calls.
  return user_data_dir(std::getenv("VELLMAR_USER_DATA_DIR"), wexel::home_dir(), config.data_dir_name);
}

}  // namespace appctx
