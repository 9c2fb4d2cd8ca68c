#include "permissions.h"

#include <stdexcept>

#include "wexel/messages.h"
#include "wexel/text.h"

namespace appctx {
namespace {

// The commands a page of this program may call, each granted by its own "allow-..." permission.
constexpr std::string_view kAppCommands[] = {
    "app_release_check",       "app_release_install",        "app_release_snapshot",
    "host_capture_screenshot", "host_read_clipboard",        "host_read_clipboard_text",
    "host_save_text_file",     "host_select_directory",      "python_runner_cancel",
    "python_runner_download",  "python_runner_pick_local",   "python_runner_restart",
    "python_runner_snapshot",  "python_runner_use_default",  "python_runner_use_local",
};

// The window shell's built-in commands by module: those in the module's default set, and those
// that only an explicit permission grants.
struct CoreModule {
  std::string_view name;
  std::vector<std::string_view> default_commands;
  std::vector<std::string_view> other_commands;
};

const std::vector<CoreModule>& core_modules() {
  static const std::vector<CoreModule> modules = {
      {"app", {"version", "name", "identifier"}, {"app_show", "app_hide"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu", {"new", "append", "items", "get", "popup"}, {"set_as_app_menu", "remove"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "basename",
                "extname", "is_absolute"}, {}},
      {"resources", {"close"}, {}},
      {"tray", {"new", "get_by_id"}, {"set_icon", "set_tooltip", "remove_by_id"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size"},
       {"create_webview", "set_webview_zoom", "webview_close"}},
      {"window", {"get_all_windows", "title", "scale_factor", "inner_size", "outer_size",
                  "inner_position", "outer_position", "is_focused", "is_visible",
                  "is_maximized", "is_minimized", "is_fullscreen", "theme"},
       {"close", "destroy", "set_title", "set_size", "minimize", "maximize", "show", "hide",
        "set_focus"}},
  };
  return modules;
}

std::string permission_name(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// Splits a permission reference into its manifest key and identifier. A reference without a
// prefix names a permission of `current` (the program's own manifest at the top level).
std::pair<std::string, std::string> split_reference(std::string_view ref, std::string_view current) {
  std::size_t colon = ref.rfind(':');
  if (colon == std::string_view::npos) return {std::string(current), std::string(ref)};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

// The command key a permission of manifest `key` names: the program's own commands are plain,
// the shell's built-ins are "plugin:<module>|<command>".
std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string_view module = manifest_key;
  if (module.starts_with("core:")) module.remove_prefix(5);
  return "plugin:" + std::string(module) + "|" + std::string(command);
}

struct Collected {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

bool collect(const std::map<std::string, PermissionManifest>& manifests, std::string_view ref,
             std::string_view current, int depth, Collected& out) {
  if (depth > 16) return false;  // a cycle of sets; the catalogue has none
  auto [key, id] = split_reference(ref, current);
  auto m = manifests.find(key);
  if (m == manifests.end()) return false;
  const PermissionManifest& manifest = m->second;
  const PermissionSet* set = nullptr;
  if (manifest.default_set && id == manifest.default_set->identifier) set = &*manifest.default_set;
  if (!set) {
    if (auto s = manifest.permission_sets.find(id); s != manifest.permission_sets.end())
      set = &s->second;
  }
  if (set) {
    for (const std::string& member : set->permissions)
      if (!collect(manifests, member, key, depth + 1, out)) return false;
    return true;
  }
  auto p = manifest.permissions.find(id);
  if (p == manifest.permissions.end()) return false;
  for (const std::string& c : p->second.allowed_commands) out.allowed.push_back(command_key(key, c));
  for (const std::string& c : p->second.denied_commands) out.denied.push_back(command_key(key, c));
  return true;
}

}  // namespace

bool is_app_page(const Url& url) {
  return url.scheme == kAppScheme && url.host && *url.host == kAppHost;
}

std::optional<ResolvedAccess> resolve_capability(
    const Capability& capability, const std::map<std::string, PermissionManifest>& manifests) {
  std::vector<Glob> windows;
  for (const std::string& w : capability.windows) {
    auto g = Glob::parse(w);
    if (!g) return std::nullopt;
    windows.push_back(std::move(*g));
  }
  std::vector<ResolvedCommand> entries;
  if (capability.local) entries.push_back({ResolvedCommand::Origin::local, std::nullopt, windows, {}});
  for (const std::string& u : capability.remote_urls) {
    auto pattern = UrlPattern::parse(u);
    if (!pattern) return std::nullopt;
    entries.push_back({ResolvedCommand::Origin::remote, std::move(*pattern), windows, {}});
  }

  Collected collected;
  for (const std::string& ref : capability.permissions)
    if (!collect(manifests, ref, kAppManifestKey, 0, collected)) return std::nullopt;

  ResolvedAccess access;
  for (const std::string& c : collected.allowed) access.allowed.insert_or_assign(c, entries);
  for (const std::string& c : collected.denied) access.denied.insert_or_assign(c, entries);
  return access;
}

PermissionAuthority::PermissionAuthority(std::map<std::string, PermissionManifest> manifests,
                                         ResolvedAccess access, AppManifest app_manifest)
    : manifests_(std::move(manifests)), access_(std::move(access)), app_manifest_(app_manifest) {}

namespace {

bool entry_matches(const ResolvedCommand& entry, std::string_view label, const Url& page,
                   bool local) {
  bool window_ok = false;
  for (const Glob& g : entry.windows) window_ok = window_ok || g.matches(label);
  for (const Glob& g : entry.webviews) window_ok = window_ok || g.matches(label);
  if (!window_ok) return false;
  if (entry.origin == ResolvedCommand::Origin::local) return local;
  return !local && entry.remote_url && entry.remote_url->matches(page);
}

bool any_matches(const std::map<std::string, std::vector<ResolvedCommand>, std::less<>>& table,
                 std::string_view command, std::string_view label, const Url& page, bool local) {
  auto it = table.find(command);
  if (it == table.end()) return false;
  for (const ResolvedCommand& entry : it->second)
    if (entry_matches(entry, label, page, local)) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> PermissionAuthority::check_command(std::string_view command,
                                                                    std::string_view window_label,
                                                                    std::string_view page_url) const {
  if (command == kChannelFetchCommand) return {};
  const std::optional<Url> url = Url::parse(page_url);
  const bool local = url && is_app_page(*url);
  // Without a manifest of its own a program's commands from its own pages go unchecked; this
  // program has one, so every call below is checked.
  if (!has_app_manifest() && local && !command.starts_with("plugin:")) return {};
  if (url && !any_matches(access_.denied, command, window_label, *url, local) &&
      any_matches(access_.allowed, command, window_label, *url, local))
    return {};
  return std::unexpected(wexel::fill(wexel::kCommandNotAllowed, {command}));
}

PermissionManifest app_permission_manifest() {
  PermissionManifest manifest;
  for (std::string_view command : kAppCommands) {
    std::string id = "allow-" + permission_name(command);
    manifest.permissions.emplace(id, Permission{id, std::nullopt, {std::string(command)}, {}});
  }
  return manifest;
}

std::map<std::string, PermissionManifest> core_permission_manifests() {
  std::map<std::string, PermissionManifest> manifests;
  PermissionSet core_default{"default", std::nullopt, {}};
  for (const CoreModule& module : core_modules()) {
    std::string key = "core:" + std::string(module.name);
    PermissionManifest manifest;
    PermissionSet module_default{"default", std::nullopt, {}};
    auto add = [&](std::string_view command, bool in_default) {
      std::string allow = "allow-" + permission_name(command);
      std::string deny = "deny-" + permission_name(command);
      manifest.permissions.emplace(allow, Permission{allow, std::nullopt, {std::string(command)}, {}});
      manifest.permissions.emplace(deny, Permission{deny, std::nullopt, {}, {std::string(command)}});
      if (in_default) module_default.permissions.push_back(allow);
    };
    for (std::string_view c : module.default_commands) add(c, true);
    for (std::string_view c : module.other_commands) add(c, false);
    manifest.default_set = std::move(module_default);
    manifests.emplace(key, std::move(manifest));
    core_default.permissions.push_back(key + ":default");
  }
  PermissionManifest core;
  core.default_set = std::move(core_default);
  manifests.emplace("core", std::move(core));
  return manifests;
}

Capability main_capability() {
  Capability capability;
  capability.windows = {"main"};
  capability.local = true;
  capability.remote_urls = {"http://127.0.0.1:*"};
  capability.permissions.push_back("core:default");
  for (std::string_view command : kAppCommands)
    capability.permissions.push_back("allow-" + permission_name(command));
  return capability;
}

PermissionAuthority build_permission_authority() {
  std::map<std::string, PermissionManifest> manifests = core_permission_manifests();
  manifests.emplace(std::string(kAppManifestKey), app_permission_manifest());
  auto access = resolve_capability(main_capability(), manifests);
  if (!access) throw std::logic_error("the capability of the window main does not resolve");
  return PermissionAuthority(std::move(manifests), std::move(*access),
                             PermissionAuthority::AppManifest::present);
}

}  // namespace appctx
