#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glob.h"
#include "url.h"

namespace appctx {

/// The scheme and host under which the window shell serves the embedded assets; a page there is
/// a "local" page of the application's own origin (e.g. "wexel://localhost/index.html").
inline constexpr std::string_view kAppScheme = "wexel";
inline constexpr std::string_view kAppHost = "localhost";

/// The shell's internal command that hands channel data to a page; it is never checked.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__wexel-channel__|fetch";

/// The key of the program's own manifest among the manifests of the authority.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

/// Whether a page address belongs to the application's own origin.
bool is_app_page(const Url& url);

/// One entry of a permission manifest. Scopes, platform limits and versions exist in the
/// catalogue format but nothing in this program sets them, so only their presence is modelled.
struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

/// A named group of permissions; members are identifiers within the same manifest or
/// references of the form "<manifest>:<identifier>".
struct PermissionSet {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;           ///< identifier "default"
  std::map<std::string, Permission> permissions;      ///< by identifier, in identifier order
  std::map<std::string, PermissionSet> permission_sets;
};

/// Which pages a capability admits.
struct Capability {
  std::vector<std::string> windows;         ///< glob patterns for window labels
  bool local = true;                        ///< pages of the application's own origin
  std::vector<std::string> remote_urls;     ///< URL patterns of admitted remote pages
  std::vector<std::string> permissions;     ///< permission references
};

/// One admission of a command: for local pages or for remote pages matching a URL pattern, in
/// windows whose label matches one of the patterns.
struct ResolvedCommand {
  enum class Origin { local, remote };
  Origin origin = Origin::local;
  std::optional<UrlPattern> remote_url;  ///< set exactly when origin is remote
  std::vector<Glob> windows;
  std::vector<Glob> webviews;            ///< none in this program
};

/// The resolved access list: allowed and denied commands by command key, in key order.
struct ResolvedAccess {
  std::map<std::string, std::vector<ResolvedCommand>, std::less<>> allowed;
  std::map<std::string, std::vector<ResolvedCommand>, std::less<>> denied;
};

/// Resolves a capability against the manifests. Nothing when the capability names a permission
/// that no manifest defines or holds a pattern that does not parse.
std::optional<ResolvedAccess> resolve_capability(
    const Capability& capability, const std::map<std::string, PermissionManifest>& manifests);

/// Decides which command calls from pages the shell lets through. Constant after construction.
class PermissionAuthority {
 public:
  enum class AppManifest { absent, present };

  PermissionAuthority(std::map<std::string, PermissionManifest> manifests, ResolvedAccess access,
                      AppManifest app_manifest);

  /// The check the window shell makes before any command of a page runs. `command` is the
  /// name the page sent ("app_release_check" or "plugin:<module>|<command>"), `window_label`
  /// the label of the calling window and `page_url` the address of the calling frame. Refused
  /// with wexel::kCommandNotAllowed (the name filled in); an address that is not a URL matches
  /// no origin. Constant data only: safe to call from any thread.
  std::expected<void, std::string> check_command(std::string_view command, std::string_view window_label,
                                                 std::string_view page_url) const;

  const std::map<std::string, PermissionManifest>& manifests() const { return manifests_; }
  const ResolvedAccess& access() const { return access_; }
  bool has_app_manifest() const { return app_manifest_ == AppManifest::present; }

 private:
  std::map<std::string, PermissionManifest> manifests_;
  ResolvedAccess access_;
  AppManifest app_manifest_;
};

/// The program's own manifest: one "allow-..." permission per page command it grants.
PermissionManifest app_permission_manifest();
/// The window shell's catalogue of built-in commands, by manifest key ("core", "core:window", ...).
std::map<std::string, PermissionManifest> core_permission_manifests();
/// The capability of the window `main`.
Capability main_capability();
/// The authority of this program: its manifests, the resolved capability of `main` and the
/// own-manifest flag. Throws std::logic_error if the constant data does not resolve.
PermissionAuthority build_permission_authority();

}  // namespace appctx
