#pragma once
// Which commands a page may call. One constant table lists every command that a manifest knows:
// the program's own commands and the shell's built-in catalogue, each with the capability that
// grants it (or none). The manifests and the resolved access list that the check uses are data
// derived from that table.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace appctx {

/// The shell's internal command that hands channel data to a page; it is never checked.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__wexel-channel__|fetch";

/// The key of the program's own manifest among the manifests of the authority.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

/// Which pages a capability admits, in which windows.
struct Capability {
  std::span<const std::string_view> windows;         ///< fnmatch(3) patterns over window labels
  bool local = false;                                 ///< pages of the application's own origin
  std::span<const std::string_view> remote_origins;  ///< fnmatch(3) patterns over "scheme://host:port"
};

inline constexpr std::string_view kMainWindows[] = {"main"};
/// The pages of the local host process: plain HTTP on 127.0.0.1, any port.
inline constexpr std::string_view kHostOrigins[] = {"http://127.0.0.1:*"};
/// The capability of the window `main`: everything the build grants to pages.
inline constexpr Capability kMainCapability{kMainWindows, true, kHostOrigins};

/// Who a command is granted to: the window `main` (kMainCapability), through the command's own
/// permission or its module's default set, or nobody (only an explicit permission that no
/// capability holds would admit it).
enum class Grant { nobody, main };

/// The capability behind a grant; none for Grant::nobody.
const Capability* capability_of(Grant grant);

/// One command of a manifest. `manifest` is kAppManifestKey for the program's own commands and
/// "core:<module>" for the shell's built-ins.
struct CommandRow {
  std::string_view manifest;
  std::string_view command;
  Grant grant;
};

/// Every command any manifest knows, the program's own first.
std::span<const CommandRow> command_table();

/// The key the check looks up: the program's own commands are plain, the shell's built-ins
/// "plugin:<module>|<command>".
std::string command_key(const CommandRow& row);

/// One entry of a permission manifest. Scopes, platform limits and versions exist in the
/// catalogue format but nothing in this program sets them, so only their absence is modelled.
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
  std::optional<PermissionSet> default_set;       ///< identifier "default"
  std::map<std::string, Permission> permissions;  ///< by identifier, in identifier order
  std::map<std::string, PermissionSet> permission_sets;
};

/// One admission of a command: for local pages, or for remote pages whose origin matches
/// `remote_origin`, in windows whose label matches one of `windows`.
struct AccessEntry {
  enum class Origin { local, remote };
  Origin origin = Origin::local;
  std::string_view remote_origin;  ///< set exactly when origin is remote
  std::span<const std::string_view> windows;
};

/// The resolved access list: allowed and denied commands by command key, in key order. No
/// entry names a webview or a scope; nothing is denied in this program.
struct ResolvedAccess {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
};

/// Decides which command calls from pages the shell lets through. Constant after construction.
class PermissionAuthority {
 public:
  enum class AppManifest { absent, present };

  PermissionAuthority(std::map<std::string, PermissionManifest> manifests, ResolvedAccess access,
                      AppManifest app_manifest);

  /// The check the window shell makes before any command of a page runs. `command` is the
  /// name the page sent ("app_release_check" or "plugin:<module>|<command>"), `window_label`
  /// the label of the calling window and `page_url` the address of the calling frame, whose
  /// origin the web engine computes. Refused with wexel::kCommandNotAllowed (the name filled
  /// in); an address that is not a URL, or has an opaque origin, matches no entry. Constant
  /// data only: safe to call from any thread.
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

/// The manifests of the table: the program's own (one "allow-..." permission per command) and
/// the shell's catalogue ("core" and "core:<module>", an allow and a deny permission per
/// command, each module's default set holding its granted commands).
std::map<std::string, PermissionManifest> permission_manifests();

/// The resolved access list of the table: every granted command with a local entry and one
/// remote entry per origin pattern of its capability, in that order.
ResolvedAccess resolved_access();

/// The authority of this program: its manifests, the resolved list and the own-manifest flag.
PermissionAuthority build_permission_authority();

}  // namespace appctx
