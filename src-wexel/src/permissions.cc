/*
 * Derives all command permissions from one table of (manifest, command, grant) rows.
 * permission_manifests turns the rows into per-module allow and deny permissions and default sets,
 * and resolved_access turns the granted rows into window-label and origin entries keyed by
 * command_key. PermissionAuthority holds both, and check_command lets a call through only when its
 * page URL yields an origin, no denied entry matches and some allowed entry for the command
 * matches both label and origin. Rows granted to nobody get permissions but no access entries, so
 * calls to them are refused.
 */
#include "permissions.h"

#include <fnmatch.h>

#include <string>

#include "wexel/messages.h"
#include "wexel/origin.h"
#include "wexel/text.h"

namespace appctx {
namespace {

// The program's own commands, each granted by its own "allow-..." permission, then the shell's
// built-in catalogue by module: a command granted to `main` is in its module's default set.
constexpr CommandRow kCommands[] = {
    {kAppManifestKey, "app_release_check", Grant::main},
    {kAppManifestKey, "app_release_install", Grant::main},
    {kAppManifestKey, "app_release_snapshot", Grant::main},
    {kAppManifestKey, "host_capture_screenshot", Grant::main},
    {kAppManifestKey, "host_read_clipboard", Grant::main},
    {kAppManifestKey, "host_read_clipboard_text", Grant::main},
    {kAppManifestKey, "host_save_text_file", Grant::main},
    {kAppManifestKey, "host_select_directory", Grant::main},
    {kAppManifestKey, "python_runner_cancel", Grant::main},
    {kAppManifestKey, "python_runner_download", Grant::main},
    {kAppManifestKey, "python_runner_pick_local", Grant::main},
    {kAppManifestKey, "python_runner_restart", Grant::main},
    {kAppManifestKey, "python_runner_snapshot", Grant::main},
    {kAppManifestKey, "python_runner_use_default", Grant::main},
    {kAppManifestKey, "python_runner_use_local", Grant::main},
    {"core:app", "version", Grant::main},
    {"core:app", "name", Grant::main},
    {"core:app", "identifier", Grant::main},
    {"core:app", "default_window_icon", Grant::main},
    {"core:app", "theme", Grant::main},
    {"core:app", "bundle_type", Grant::main},
    {"core:app", "data_dir", Grant::main},
    {"core:app", "locale", Grant::main},
    {"core:app", "app_show", Grant::nobody},
    {"core:app", "app_hide", Grant::nobody},
    {"core:app", "set_app_theme", Grant::nobody},
    {"core:event", "listen", Grant::main},
    {"core:event", "unlisten", Grant::main},
    {"core:event", "emit", Grant::main},
    {"core:event", "emit_to", Grant::main},
    {"core:image", "new", Grant::main},
    {"core:image", "from_bytes", Grant::main},
    {"core:image", "from_path", Grant::main},
    {"core:image", "rgba", Grant::main},
    {"core:image", "size", Grant::main},
    {"core:menu", "new", Grant::main},
    {"core:menu", "append", Grant::main},
    {"core:menu", "prepend", Grant::main},
    {"core:menu", "insert", Grant::main},
    {"core:menu", "remove", Grant::main},
    {"core:menu", "remove_at", Grant::main},
    {"core:menu", "items", Grant::main},
    {"core:menu", "get", Grant::main},
    {"core:menu", "popup", Grant::main},
    {"core:menu", "create_default", Grant::main},
    {"core:menu", "set_as_app_menu", Grant::main},
    {"core:menu", "set_as_window_menu", Grant::main},
    {"core:menu", "text", Grant::main},
    {"core:menu", "set_text", Grant::main},
    {"core:menu", "is_enabled", Grant::main},
    {"core:menu", "set_enabled", Grant::main},
    {"core:menu", "set_accelerator", Grant::main},
    {"core:menu", "is_checked", Grant::main},
    {"core:menu", "set_checked", Grant::main},
    {"core:menu", "set_icon", Grant::main},
    {"core:menu", "close_popup", Grant::main},
    {"core:menu", "item_kind", Grant::main},
    {"core:menu", "set_as_help_menu", Grant::nobody},
    {"core:path", "resolve_directory", Grant::main},
    {"core:path", "resolve", Grant::main},
    {"core:path", "normalize", Grant::main},
    {"core:path", "join", Grant::main},
    {"core:path", "dirname", Grant::main},
    {"core:path", "extname", Grant::main},
    {"core:path", "basename", Grant::main},
    {"core:path", "is_absolute", Grant::main},
    {"core:resources", "close", Grant::main},
    {"core:tray", "new", Grant::main},
    {"core:tray", "get_by_id", Grant::main},
    {"core:tray", "remove_by_id", Grant::main},
    {"core:tray", "set_icon", Grant::main},
    {"core:tray", "set_menu", Grant::main},
    {"core:tray", "set_tooltip", Grant::main},
    {"core:tray", "set_title", Grant::main},
    {"core:tray", "set_visible", Grant::main},
    {"core:tray", "set_temp_dir_path", Grant::main},
    {"core:tray", "set_icon_as_template", Grant::main},
    {"core:tray", "set_show_menu_on_left_click", Grant::main},
    {"core:tray", "rect", Grant::main},
    {"core:webview", "get_all_webviews", Grant::main},
    {"core:webview", "webview_position", Grant::main},
    {"core:webview", "webview_size", Grant::main},
    {"core:webview", "webview_label", Grant::main},
    {"core:webview", "create_webview", Grant::nobody},
    {"core:webview", "set_webview_zoom", Grant::nobody},
    {"core:webview", "webview_close", Grant::nobody},
    {"core:webview", "set_webview_focus", Grant::nobody},
    {"core:window", "get_all_windows", Grant::main},
    {"core:window", "title", Grant::main},
    {"core:window", "scale_factor", Grant::main},
    {"core:window", "inner_size", Grant::main},
    {"core:window", "outer_size", Grant::main},
    {"core:window", "inner_position", Grant::main},
    {"core:window", "outer_position", Grant::main},
    {"core:window", "is_focused", Grant::main},
    {"core:window", "is_visible", Grant::main},
    {"core:window", "is_maximized", Grant::main},
    {"core:window", "is_minimized", Grant::main},
    {"core:window", "is_fullscreen", Grant::main},
    {"core:window", "is_decorated", Grant::main},
    {"core:window", "is_resizable", Grant::main},
    {"core:window", "is_maximizable", Grant::main},
    {"core:window", "is_minimizable", Grant::main},
    {"core:window", "is_closable", Grant::main},
    {"core:window", "is_enabled", Grant::main},
    {"core:window", "is_always_on_top", Grant::main},
    {"core:window", "theme", Grant::main},
    {"core:window", "current_monitor", Grant::main},
    {"core:window", "primary_monitor", Grant::main},
    {"core:window", "available_monitors", Grant::main},
    {"core:window", "monitor_from_point", Grant::main},
    {"core:window", "cursor_position", Grant::main},
    {"core:window", "label", Grant::main},
    {"core:window", "is_skip_taskbar", Grant::main},
    {"core:window", "is_visible_on_all_workspaces", Grant::main},
    {"core:window", "close", Grant::nobody},
    {"core:window", "destroy", Grant::nobody},
    {"core:window", "set_title", Grant::nobody},
    {"core:window", "set_size", Grant::nobody},
    {"core:window", "minimize", Grant::nobody},
    {"core:window", "maximize", Grant::nobody},
    {"core:window", "show", Grant::nobody},
    {"core:window", "hide", Grant::nobody},
    {"core:window", "set_focus", Grant::nobody},
};

// Counts the rows of one manifest that are granted to someone. It is constexpr so the
// static_asserts below fail the build when a row is added, removed or regranted without the
// expected counts being updated.
constexpr std::size_t granted_in(std::string_view manifest) {
  std::size_t n = 0;
  // The comparison yields a bool, which adds 0 or 1.
  for (const CommandRow& row : kCommands) n += row.manifest == manifest && row.grant != Grant::nobody;
  return n;
}
// The size of each module's default set is part of the shell's contract with pages.
static_assert(granted_in(kAppManifestKey) == 15);
static_assert(granted_in("core:window") == 28 && granted_in("core:menu") == 22 && granted_in("core:tray") == 12 &&
              granted_in("core:app") == 8 && granted_in("core:path") == 8 && granted_in("core:image") == 5 &&
              granted_in("core:event") == 4 && granted_in("core:webview") == 4 && granted_in("core:resources") == 1);

// Builds a permission name from a prefix and a command, turning underscores into dashes: "allow-"
// and "app_release_check" give "allow-app-release-check".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) out.push_back(c == '_' ? '-' : c);
  return out;
}

// True when any of the entry's window patterns matches the label; an entry with no patterns
// matches no window. fnmatch with flags 0 lets "*" match any run of characters, and it needs
// NUL-terminated strings, hence the copies.
bool label_matches(const AccessEntry& entry, std::string_view label) {
  const std::string text(label);
  for (std::string_view pattern : entry.windows) {
    if (::fnmatch(std::string(pattern).c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

/// The page's origin as the remote patterns see it: always with its port, so that
/// "http://127.0.0.1:*" also covers the scheme's default port.
std::string origin_with_port(const wexel::WebOrigin& origin) {
  return origin.scheme + "://" + origin.host + ":" + std::to_string(origin.effective_port());
}

// The label is checked first for every entry. A local entry matches exactly the local pages. A
// remote entry never matches a local or opaque page, and otherwise compares its pattern with the
// page origin written with its port.
bool entry_matches(const AccessEntry& entry, std::string_view label, const wexel::WebOrigin& page, bool local) {
  if (!label_matches(entry, label)) return false;
  if (entry.origin == AccessEntry::Origin::local) return local;
  if (local || page.opaque()) return false;
  return ::fnmatch(std::string(entry.remote_origin).c_str(), origin_with_port(page).c_str(), 0) == 0;
}

// Looks the command up in one table and reports whether any of its entries matches; a command
// without a row in the table matches nothing.
bool any_matches(const std::map<std::string, std::vector<AccessEntry>, std::less<>>& table, std::string_view command,
                 std::string_view label, const wexel::WebOrigin& page, bool local) {
  auto it = table.find(command);
  if (it == table.end()) return false;
  for (const AccessEntry& entry : it->second) {
    if (entry_matches(entry, label, page, local)) return true;
  }
  return false;
}

}  // namespace

// The span refers to the static table, so it stays valid for the whole run.
std::span<const CommandRow> command_table() { return kCommands; }

// Only Grant::main maps to a capability; every other grant yields null, which resolved_access
// treats as no access.
const Capability* capability_of(Grant grant) { return grant == Grant::main ? &kMainCapability : nullptr; }

// Own commands keep their bare name. Core rows drop the "core:" prefix that each of them carries
// and become "plugin:<module>|<command>", so "core:window" with "close" gives
// "plugin:window|close".
std::string command_key(const CommandRow& row) {
  if (row.manifest == kAppManifestKey) return std::string(row.command);
  std::string_view module = row.manifest;
  module.remove_prefix(std::string_view("core:").size());
  return "plugin:" + std::string(module) + "|" + std::string(row.command);
}

// Builds one manifest per distinct manifest key, in table order. Each row adds an allow-
// permission; core rows also add a deny- permission, and granted core rows join their module's
// default set. The program's own manifest gets no deny permissions and no default set here.
std::map<std::string, PermissionManifest> permission_manifests() {
  std::map<std::string, PermissionManifest> manifests;
  PermissionSet core_default{"default", std::nullopt, {}};
  for (const CommandRow& row : kCommands) {
    const std::string key(row.manifest);
    const std::string command(row.command);
    const bool own = row.manifest == kAppManifestKey;
    auto [it, first] = manifests.try_emplace(key);
    PermissionManifest& manifest = it->second;
    // The first core row of a module creates that module's default set and adds
    // "<module>:default", e.g. "core:window:default", to the default set of "core", in order of
    // first appearance in the table.
    if (first && !own) {
      manifest.default_set = PermissionSet{"default", std::nullopt, {}};
      core_default.permissions.push_back(key + ":default");
    }
    const std::string allow = permission_name("allow-", command);
    manifest.permissions.emplace(allow, Permission{allow, std::nullopt, {command}, {}});
    if (!own) {
      const std::string deny = permission_name("deny-", command);
      manifest.permissions.emplace(deny, Permission{deny, std::nullopt, {}, {command}});
      // The optional was filled when this module's first row was met, which always comes before
      // any later row of the same module reaches this line.
      if (row.grant != Grant::nobody) manifest.default_set->permissions.push_back(allow);
    }
  }
  // Assigned after the loop so it holds every module's default; operator[] creates the "core"
  // entry if no row used that key.
  manifests["core"].default_set = std::move(core_default);
  return manifests;
}

// Builds one allowed entry list per granted command, keyed by command_key; rows granted to nobody
// are skipped. A local entry is added when the capability allows local pages, then one remote
// entry per remote origin pattern, all sharing the capability's window patterns. Only the allowed
// table is filled here.
ResolvedAccess resolved_access() {
  ResolvedAccess access;
  for (const CommandRow& row : kCommands) {
    const Capability* capability = capability_of(row.grant);
    if (capability == nullptr) continue;
    std::vector<AccessEntry> entries;
    if (capability->local) entries.push_back({AccessEntry::Origin::local, {}, capability->windows});
    for (std::string_view origin : capability->remote_origins) {
      entries.push_back({AccessEntry::Origin::remote, origin, capability->windows});
    }
    access.allowed.insert_or_assign(command_key(row), std::move(entries));
  }
  return access;
}

PermissionAuthority::PermissionAuthority(std::map<std::string, PermissionManifest> manifests, ResolvedAccess access,
                                         AppManifest app_manifest)
    : manifests_(std::move(manifests)), access_(std::move(access)), app_manifest_(app_manifest) {}

// Checks one call from a page. The channel fetch command always passes. Any other command needs a
// page URL that yields an origin, no matching denied entry and a matching allowed entry; otherwise
// the error text names the command.
std::expected<void, std::string> PermissionAuthority::check_command(std::string_view command,
                                                                    std::string_view window_label,
                                                                    std::string_view page_url) const {
  if (command == kChannelFetchCommand) return {};
  const auto origin = wexel::web_origin(page_url);
  // Local means the page is served from the app scheme and host; a URL that yields no origin is
  // never local.
  const bool local = origin && origin->scheme == wexel::kAppScheme && origin->host == wexel::kAppHost;
  // Without a manifest of its own a program's commands from its own pages go unchecked; this
  // program has one, so every call below is checked.
  if (!has_app_manifest() && local && !command.starts_with("plugin:")) return {};
  // Denied entries are checked first, so a deny wins over any allow for the same command.
  if (origin && !any_matches(access_.denied, command, window_label, *origin, local) &&
      any_matches(access_.allowed, command, window_label, *origin, local)) {
    return {};
  }
  return std::unexpected(wexel::fill(wexel::kCommandNotAllowed, {command}));
}

// Combines the manifests and the resolved access, both derived from the same command table, into
// the authority the context carries.
PermissionAuthority build_permission_authority() {
  return PermissionAuthority(permission_manifests(), resolved_access(), PermissionAuthority::AppManifest::present);
}

}  // namespace appctx
