#pragma once

#include <filesystem>
#include <optional>

namespace wexel {

/// The user's home directory: `HOME` when it is set and not empty, else the home directory of
/// the account's entry; nothing when neither names one. Every per-user path starts here.
std::optional<std::filesystem::path> home_dir();

}  // namespace wexel
