#pragma once
// Update packages: a tar archive (optionally compressed) of the program's install tree, the
// executable and its resource directory at the archive's top level.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace wexel::package {

/// The file that marks a directory as an install tree (laid out by the install step, carried by
/// every package). A directory without it is never replaced: a program run from a build tree
/// or a shared directory such as /usr/bin must not swap that directory away.
inline constexpr std::string_view kTreeMarker = ".install-tree";

/// Unpacks `archive` into `dir`, an existing empty directory. Refuses the whole archive when an
/// entry would land outside `dir`: an absolute name, a ".." component, a symbolic link whose
/// target leaves the tree, a hard link to a name outside it, or an entry that is neither a
/// file, a directory nor a link. What was written before a refusal stays in `dir`.
std::expected<void, std::string> unpack(std::span<const std::uint8_t> archive, const std::filesystem::path& dir);

/// Replaces the install tree `tree` with the package's contents: unpacks into a new directory
/// beside `tree`, checks that it holds the regular file `executable` and the marker, and swaps
/// it in with renames. Refuses a `tree` without the marker. Any failure leaves `tree` as it was.
std::expected<void, std::string> install(std::span<const std::uint8_t> archive, const std::filesystem::path& tree,
                                         std::string_view executable);

}  // namespace wexel::package
