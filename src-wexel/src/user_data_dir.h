#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_config.h"

namespace appctx {

/// The per-user data directory: `env_value` (of VELLMAR_USER_DATA_DIR) unchanged when set, even
/// when empty; else `data_dir_name` under `home`; "unknown path" without either. Resolves only.
std::expected<std::filesystem::path, std::string> user_data_dir(const char* env_value,
                                                                const std::optional<std::filesystem::path>& home,
                                                                std::string_view data_dir_name);

/// The same from this process's environment and the user's home directory (`wexel::home_dir`).
std::expected<std::filesystem::path, std::string> user_data_dir(const DesktopConfig& config);

}  // namespace appctx
