#pragma once
// Texts that pages and callers rely on word for word. Placeholders "{}" are filled by `fill`.

#include <string_view>

namespace wexel {

/// The refusal of a page call that the permission check does not admit.
inline constexpr std::string_view kCommandNotAllowed = "Command {} not allowed by ACL";
/// The answer to an admitted call that no command handler takes.
inline constexpr std::string_view kCommandNotFound = "Command {} not found";
/// Standard error of a second launch whose hand-off the running instance (the owner of the
/// bus name in "{}") never answered; the launch ends with 0 all the same.
inline constexpr std::string_view kInstanceDidNotAnswer =
    "the running instance (owner of {}) did not answer; this launch ends without starting another";

}  // namespace wexel
