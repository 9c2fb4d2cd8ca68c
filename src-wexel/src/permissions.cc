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
    {kAppManifestKey, "app_release_check", &kMainCapability},
    {kAppManifestKey, "app_release_install", &kMainCapability},
    {kAppManifestKey, "app_release_snapshot", &kMainCapability},
    {kAppManifestKey, "host_capture_screenshot", &kMainCapability},
    {kAppManifestKey, "host_read_clipboard", &kMainCapability},
    {kAppManifestKey, "host_read_clipboard_text", &kMainCapability},
    {kAppManifestKey, "host_save_text_file", &kMainCapability},
    {kAppManifestKey, "host_select_directory", &kMainCapability},
    {kAppManifestKey, "python_runner_cancel", &kMainCapability},
    {kAppManifestKey, "python_runner_download", &kMainCapability},
    {kAppManifestKey, "python_runner_pick_local", &kMainCapability},
    {kAppManifestKey, "python_runner_restart", &kMainCapability},
    {kAppManifestKey, "python_runner_snapshot", &kMainCapability},
    {kAppManifestKey, "python_runner_use_default", &kMainCapability},
    {kAppManifestKey, "python_runner_use_local", &kMainCapability},
    {"core:app", "version", &kMainCapability},
    {"core:app", "name", &kMainCapability},
    {"core:app", "identifier", &kMainCapability},
    {"core:app", "default_window_icon", &kMainCapability},
    {"core:app", "theme", &kMainCapability},
    {"core:app", "bundle_type", &kMainCapability},
    {"core:app", "data_dir", &kMainCapability},
    {"core:app", "locale", &kMainCapability},
    {"core:app", "app_show", nullptr},
    {"core:app", "app_hide", nullptr},
    {"core:app", "set_app_theme", nullptr},
    {"core:event", "listen", &kMainCapability},
    {"core:event", "unlisten", &kMainCapability},
    {"core:event", "emit", &kMainCapability},
    {"core:event", "emit_to", &kMainCapability},
    {"core:image", "new", &kMainCapability},
    {"core:image", "from_bytes", &kMainCapability},
    {"core:image", "from_path", &kMainCapability},
    {"core:image", "rgba", &kMainCapability},
    {"core:image", "size", &kMainCapability},
    {"core:menu", "new", &kMainCapability},
    {"core:menu", "append", &kMainCapability},
    {"core:menu", "prepend", &kMainCapability},
    {"core:menu", "insert", &kMainCapability},
    {"core:menu", "remove", &kMainCapability},
    {"core:menu", "remove_at", &kMainCapability},
    {"core:menu", "items", &kMainCapability},
    {"core:menu", "get", &kMainCapability},
    {"core:menu", "popup", &kMainCapability},
    {"core:menu", "create_default", &kMainCapability},
    {"core:menu", "set_as_app_menu", &kMainCapability},
    {"core:menu", "set_as_window_menu", &kMainCapability},
    {"core:menu", "text", &kMainCapability},
    {"core:menu", "set_text", &kMainCapability},
    {"core:menu", "is_enabled", &kMainCapability},
    {"core:menu", "set_enabled", &kMainCapability},
    {"core:menu", "set_accelerator", &kMainCapability},
    {"core:menu", "is_checked", &kMainCapability},
    {"core:menu", "set_checked", &kMainCapability},
    {"core:menu", "set_icon", &kMainCapability},
    {"core:menu", "close_popup", &kMainCapability},
    {"core:menu", "item_kind", &kMainCapability},
    {"core:menu", "set_as_help_menu", nullptr},
    {"core:path", "resolve_directory", &kMainCapability},
    {"core:path", "resolve", &kMainCapability},
    {"core:path", "normalize", &kMainCapability},
    {"core:path", "join", &kMainCapability},
    {"core:path", "dirname", &kMainCapability},
    {"core:path", "extname", &kMainCapability},
    {"core:path", "basename", &kMainCapability},
    {"core:path", "is_absolute", &kMainCapability},
    {"core:resources", "close", &kMainCapability},
    {"core:tray", "new", &kMainCapability},
    {"core:tray", "get_by_id", &kMainCapability},
    {"core:tray", "remove_by_id", &kMainCapability},
    {"core:tray", "set_icon", &kMainCapability},
    {"core:tray", "set_menu", &kMainCapability},
    {"core:tray", "set_tooltip", &kMainCapability},
    {"core:tray", "set_title", &kMainCapability},
    {"core:tray", "set_visible", &kMainCapability},
    {"core:tray", "set_temp_dir_path", &kMainCapability},
    {"core:tray", "set_icon_as_template", &kMainCapability},
    {"core:tray", "set_show_menu_on_left_click", &kMainCapability},
    {"core:tray", "rect", &kMainCapability},
    {"core:webview", "get_all_webviews", &kMainCapability},
    {"core:webview", "webview_position", &kMainCapability},
    {"core:webview", "webview_size", &kMainCapability},
    {"core:webview", "webview_label", &kMainCapability},
    {"core:webview", "create_webview", nullptr},
    {"core:webview", "set_webview_zoom", nullptr},
    {"core:webview", "webview_close", nullptr},
    {"core:webview", "set_webview_focus", nullptr},
    {"core:window", "get_all_windows", &kMainCapability},
    {"core:window", "title", &kMainCapability},
    {"core:window", "scale_factor", &kMainCapability},
    {"core:window", "inner_size", &kMainCapability},
    {"core:window", "outer_size", &kMainCapability},
    {"core:window", "inner_position", &kMainCapability},
    {"core:window", "outer_position", &kMainCapability},
    {"core:window", "is_focused", &kMainCapability},
    {"core:window", "is_visible", &kMainCapability},
    {"core:window", "is_maximized", &kMainCapability},
    {"core:window", "is_minimized", &kMainCapability},
    {"core:window", "is_fullscreen", &kMainCapability},
    {"core:window", "is_decorated", &kMainCapability},
    {"core:window", "is_resizable", &kMainCapability},
    {"core:window", "is_maximizable", &kMainCapability},
    {"core:window", "is_minimizable", &kMainCapability},
    {"core:window", "is_closable", &kMainCapability},
    {"core:window", "is_enabled", &kMainCapability},
    {"core:window", "is_always_on_top", &kMainCapability},
    {"core:window", "theme", &kMainCapability},
    {"core:window", "current_monitor", &kMainCapability},
    {"core:window", "primary_monitor", &kMainCapability},
    {"core:window", "available_monitors", &kMainCapability},
    {"core:window", "monitor_from_point", &kMainCapability},
    {"core:window", "cursor_position", &kMainCapability},
    {"core:window", "label", &kMainCapability},
    {"core:window", "is_skip_taskbar", &kMainCapability},
    {"core:window", "is_visible_on_all_workspaces", &kMainCapability},
    {"core:window", "close", nullptr},
    {"core:window", "destroy", nullptr},
    {"core:window", "set_title", nullptr},
    {"core:window", "set_size", nullptr},
    {"core:window", "minimize", nullptr},
    {"core:window", "maximize", nullptr},
    {"core:window", "show", nullptr},
    {"core:window", "hide", nullptr},
    {"core:window", "set_focus", nullptr},
};

constexpr std::size_t granted_in(std::string_view manifest) {
  std::size_t n = 0;
  for (const CommandRow& row : kCommands) n += row.manifest == manifest && row.granted != nullptr;
  return n;
}
// The size of each module's default set is part of the shell's contract with pages.
static_assert(granted_in(kAppManifestKey) == 15);
static_assert(granted_in("core:window") == 28 && granted_in("core:menu") == 22 && granted_in("core:tray") == 12 &&
              granted_in("core:app") == 8 && granted_in("core:path") == 8 && granted_in("core:image") == 5 &&
              granted_in("core:event") == 4 && granted_in("core:webview") == 4 && granted_in("core:resources") == 1);

std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) out.push_back(c == '_' ? '-' : c);
  return out;
}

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

bool entry_matches(const AccessEntry& entry, std::string_view label, const wexel::WebOrigin& page, bool local) {
  if (!label_matches(entry, label)) return false;
  if (entry.origin == AccessEntry::Origin::local) return local;
  if (local || page.opaque()) return false;
  return ::fnmatch(std::string(entry.remote_origin).c_str(), origin_with_port(page).c_str(), 0) == 0;
}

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

std::span<const CommandRow> command_table() { return kCommands; }

std::string command_key(const CommandRow& row) {
  if (row.manifest == kAppManifestKey) return std::string(row.command);
  std::string_view module = row.manifest;
  module.remove_prefix(std::string_view("core:").size());
  return "plugin:" + std::string(module) + "|" + std::string(row.command);
}

std::map<std::string, PermissionManifest> permission_manifests() {
  std::map<std::string, PermissionManifest> manifests;
  PermissionSet core_default{"default", std::nullopt, {}};
  for (const CommandRow& row : kCommands) {
    const std::string key(row.manifest);
    const std::string command(row.command);
    const bool own = row.manifest == kAppManifestKey;
    auto [it, first] = manifests.try_emplace(key);
    PermissionManifest& manifest = it->second;
    if (first && !own) {
      manifest.default_set = PermissionSet{"default", std::nullopt, {}};
      core_default.permissions.push_back(key + ":default");
    }
    const std::string allow = permission_name("allow-", command);
    manifest.permissions.emplace(allow, Permission{allow, std::nullopt, {command}, {}});
    if (!own) {
      const std::string deny = permission_name("deny-", command);
      manifest.permissions.emplace(deny, Permission{deny, std::nullopt, {}, {command}});
      if (row.granted) manifest.default_set->permissions.push_back(allow);
    }
  }
  manifests["core"].default_set = std::move(core_default);
  return manifests;
}

ResolvedAccess resolved_access() {
  ResolvedAccess access;
  for (const CommandRow& row : kCommands) {
    if (row.granted == nullptr) continue;
    std::vector<AccessEntry> entries;
    if (row.granted->local) entries.push_back({AccessEntry::Origin::local, {}, row.granted->windows});
    for (std::string_view origin : row.granted->remote_origins) {
      entries.push_back({AccessEntry::Origin::remote, origin, row.granted->windows});
    }
    access.allowed.insert_or_assign(command_key(row), std::move(entries));
  }
  return access;
}

PermissionAuthority::PermissionAuthority(std::map<std::string, PermissionManifest> manifests, ResolvedAccess access,
                                         AppManifest app_manifest)
    : manifests_(std::move(manifests)), access_(std::move(access)), app_manifest_(app_manifest) {}

std::expected<void, std::string> PermissionAuthority::check_command(std::string_view command,
                                                                    std::string_view window_label,
                                                                    std::string_view page_url) const {
  if (command == kChannelFetchCommand) return {};
  const auto origin = wexel::web_origin(page_url);
  const bool local = origin && origin->scheme == wexel::kAppScheme && origin->host == wexel::kAppHost;
  // Without a manifest of its own a program's commands from its own pages go unchecked; this
  // program has one, so every call below is checked.
  if (!has_app_manifest() && local && !command.starts_with("plugin:")) return {};
  if (origin && !any_matches(access_.denied, command, window_label, *origin, local) &&
      any_matches(access_.allowed, command, window_label, *origin, local)) {
    return {};
  }
  return std::unexpected(wexel::fill(wexel::kCommandNotAllowed, {command}));
}

PermissionAuthority build_permission_authority() {
  return PermissionAuthority(permission_manifests(), resolved_access(), PermissionAuthority::AppManifest::present);
}

}  // namespace appctx
