/*
 * Checks how the permission authority admits a command from a window label and a page address. It
 * covers a table of calls, the resolved access list built from the manifests, the manifests
 * themselves, and two authorities assembled by hand. A refusal always carries the same "Command …
 * not allowed by ACL" message, which `check` turns into an optional string.
 */
#include "permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace appctx {
namespace {

// The application's own 15 commands. Each one has a permission in the own manifest and an entry in
// the resolved access list.
const std::vector<std::string> kAppCommands = {
    "app_release_check",       "app_release_install",       "app_release_snapshot",
    "host_capture_screenshot", "host_read_clipboard",       "host_read_clipboard_text",
    "host_save_text_file",     "host_select_directory",     "python_runner_cancel",
    "python_runner_download",  "python_runner_pick_local",  "python_runner_restart",
    "python_runner_snapshot",  "python_runner_use_default", "python_runner_use_local"};

// Turns the authority's result into nothing when the command is admitted, or into the refusal
// text, so that expectations can compare the text directly.
std::optional<std::string> check(const PermissionAuthority& authority, const std::string& command,
                                 const std::string& label, const std::string& page) {
  auto admitted = authority.check_command(command, label, page);
  if (admitted) return std::nullopt;
  return admitted.error();
}

class Admission : public ::testing::Test {
 protected:
  // Built anew for each test from the built-in manifests and access list.
  PermissionAuthority authority_ = build_permission_authority();
};

struct AdmissionCase {
  const char* command;
  const char* label;
  const char* page;
  bool admitted;
};

TEST_F(Admission, DecidesCallsFromPages) {
  const AdmissionCase cases[] = {
      // The host's pages on 127.0.0.1 over plain HTTP, any port and path.
      {"app_release_check", "main", "http://127.0.0.1:5173/", true},
      {"app_release_check", "main", "http://127.0.0.1:1/chat/42?tab=1#end", true},
      {"app_release_check", "main", "http://127.0.0.1/", true},
      // The application's own pages.
      {"app_release_check", "main", "wexel://localhost/index.html", true},
      {"plugin:event|listen", "main", "wexel://localhost/", true},
      // Not the host's origin: other host names, schemes, addresses and origins.
      {"app_release_check", "main", "http://localhost:5173/", false},
      {"app_release_check", "main", "https://127.0.0.1:5173/", false},
      {"app_release_check", "main", "http://127.0.0.2:5173/", false},
      {"app_release_check", "main", "http://[::1]:5173/", false},
      {"app_release_check", "main", "https://evil.example/", false},
      {"app_release_check", "main", "wexel://evil/index.html", false},
      // Frames inside the host's page report their own address.
      {"host_read_clipboard", "main", "https://ads.example/frame.html", false},
      {"host_read_clipboard", "main", "about:blank", false},
      {"host_read_clipboard", "main", "data:text/html,<script></script>", false},
      // Other windows.
      {"app_release_check", "settings", "http://127.0.0.1:5173/", false},
      {"app_release_check", "main2", "wexel://localhost/index.html", false},
      {"app_release_check", "Main", "http://127.0.0.1:5173/", false},
      // Commands without a permission, and names nothing defines.
      {"ui_set_zoom", "main", "http://127.0.0.1:5173/", false},
      {"ui_get_zoom", "main", "http://127.0.0.1:5173/", false},
      {"ui_set_locale", "main", "wexel://localhost/", false},
      {"does_not_exist", "main", "http://127.0.0.1:5173/", false},
      {"", "main", "http://127.0.0.1:5173/", false},
      {"App_Release_Check", "main", "http://127.0.0.1:5173/", false},
      {"app_release_check ", "main", "http://127.0.0.1:5173/", false},
      // The shell's built-ins: the default set only; none of the plug-ins' commands.
      {"plugin:event|listen", "main", "http://127.0.0.1:5173/", true},
      {"plugin:window|title", "main", "http://127.0.0.1:5173/", true},
      {"plugin:window|close", "main", "http://127.0.0.1:5173/", false},
      {"plugin:window|set_title", "main", "wexel://localhost/", false},
      {"plugin:dialog|open", "main", "http://127.0.0.1:5173/", false},
      {"plugin:process|restart", "main", "http://127.0.0.1:5173/", false},
      {"plugin:updater|check", "main", "http://127.0.0.1:5173/", false},
      {"plugin:single-instance|ping", "main", "http://127.0.0.1:5173/", false},
      // The internal channel is never checked.
      {"plugin:__wexel-channel__|fetch", "other", "https://evil.example/", true},
  };
  // Every refusal must carry the exact message, with the command as given, including an empty name
  // or a trailing space.
  for (const AdmissionCase& c : cases) {
    auto refusal = check(authority_, c.command, c.label, c.page);
    if (c.admitted) {
      EXPECT_EQ(refusal, std::nullopt) << c.command << " / " << c.label << " / " << c.page;
    } else {
      EXPECT_EQ(refusal, "Command " + std::string(c.command) + " not allowed by ACL")
          << c.command << " / " << c.label << " / " << c.page;
    }
  }
}

TEST_F(Admission, AdmitsEveryOwnCommandOnlyInMain) {
  for (const std::string& command : kAppCommands) {
    // Admitted from both the host's remote pages and the local pages, on any port.
    EXPECT_EQ(check(authority_, command, "main", "http://127.0.0.1:40123/"), std::nullopt) << command;
    EXPECT_EQ(check(authority_, command, "main", "wexel://localhost/index.html"), std::nullopt)
        << command;
    // Another window label or another host name is refused for every command.
    EXPECT_TRUE(check(authority_, command, "popup", "http://127.0.0.1:40123/")) << command;
    EXPECT_TRUE(check(authority_, command, "main", "http://localhost:40123/")) << command;
  }
}

TEST_F(Admission, RefusesPageAddressesThatDoNotParse) {
  // 99999 does not fit a port number, so the address fails to parse and the command is refused
  // rather than raising an error.
  EXPECT_EQ(check(authority_, "app_release_check", "main", "http://127.0.0.1:99999/"),
            "Command app_release_check not allowed by ACL");
  EXPECT_EQ(check(authority_, "app_release_check", "main", ""), "Command app_release_check not allowed by ACL");
  // A parseable address with the same command is admitted, which shows the refusals above come
  // from the address alone.
  EXPECT_EQ(check(authority_, "app_release_check", "main", "http://127.0.0.1:5173/"), std::nullopt);
}

TEST_F(Admission, ResolvedListHasALocalAndARemoteEntryPerKey) {
  const ResolvedAccess& access = authority_.access();
  EXPECT_TRUE(access.denied.empty());
  // 107 keys = 15 own commands + 92 built-in commands. The per-module counts below add up to 92.
  EXPECT_EQ(access.allowed.size(), 107u);
  std::map<std::string, std::size_t> per_module;
  std::size_t own = 0;
  for (const auto& [key, entries] : access.allowed) {
    if (key.starts_with("plugin:")) {
      // Takes the text between "plugin:" and "|", e.g. "plugin:window|title" gives "window".
      ++per_module[key.substr(7, key.find('|') - 7)];
    } else {
      ++own;
      EXPECT_NE(std::find(kAppCommands.begin(), kAppCommands.end(), key), kAppCommands.end()) << key;
    }
    // Every key has two entries: first a local entry with no remote origin, then a remote entry
    // for the host's pattern. Both are limited to the window "main".
    ASSERT_EQ(entries.size(), 2u) << key;
    EXPECT_EQ(entries[0].origin, AccessEntry::Origin::local) << key;
    EXPECT_TRUE(entries[0].remote_origin.empty()) << key;
    EXPECT_EQ(entries[1].origin, AccessEntry::Origin::remote) << key;
    EXPECT_EQ(entries[1].remote_origin, "http://127.0.0.1:*") << key;
    for (const AccessEntry& e : entries) {
      ASSERT_EQ(e.windows.size(), 1u) << key;
      EXPECT_EQ(e.windows[0], "main") << key;
    }
  }
  EXPECT_EQ(own, kAppCommands.size());
  const std::map<std::string, std::size_t> expected = {{"app", 8},  {"event", 4}, {"image", 5},
                                                       {"menu", 22}, {"path", 8},  {"resources", 1},
                                                       {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_module, expected);
}

TEST_F(Admission, HoldsTheOwnManifestAndTheShellCatalogue) {
  std::vector<std::string> keys;
  // The expected keys are listed in the order in which manifests() iterates.
  for (const auto& [key, manifest] : authority_.manifests()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "__app-acl__", "core",          "core:app",  "core:event",   "core:image", "core:menu",
      "core:path",   "core:resources", "core:tray", "core:webview", "core:window"};
  EXPECT_EQ(keys, expected);

  const PermissionManifest& own = authority_.manifests().at("__app-acl__");
  // The own manifest has no default set or permission sets, only one permission per command.
  EXPECT_FALSE(own.default_set);
  EXPECT_TRUE(own.permission_sets.empty());
  ASSERT_EQ(own.permissions.size(), kAppCommands.size());
  for (const std::string& command : kAppCommands) {
    std::string id = "allow-" + command;
    // The id swaps underscores for hyphens, e.g. app_release_check gives
    // "allow-app-release-check".
    std::replace(id.begin(), id.end(), '_', '-');
    auto it = own.permissions.find(id);
    ASSERT_NE(it, own.permissions.end()) << id;
    EXPECT_EQ(it->second.allowed_commands, std::vector<std::string>{command});
    EXPECT_TRUE(it->second.denied_commands.empty());
  }
  // "core:default" combines the nine module default sets; every built-in command has an allow
  // and a deny permission, and exactly the commands of a module's default set are resolved.
  const PermissionManifest& core = authority_.manifests().at("core");
  ASSERT_TRUE(core.default_set);
  EXPECT_EQ(core.default_set->permissions.size(), 9u);
  std::size_t resolved_builtins = 0;
  for (const auto& [key, manifest] : authority_.manifests()) {
    if (!key.starts_with("core:")) continue;
    const std::string module = key.substr(5);
    ASSERT_TRUE(manifest.default_set) << key;
    // For each built-in module, every "allow-" permission needs a matching "deny-" permission.
    for (const auto& [id, permission] : manifest.permissions) {
      if (!id.starts_with("allow-")) continue;
      EXPECT_TRUE(manifest.permissions.contains("deny-" + id.substr(6))) << id;
      const bool in_default = std::find(manifest.default_set->permissions.begin(),
                                        manifest.default_set->permissions.end(),
                                        id) != manifest.default_set->permissions.end();
      // Uses the first allowed command; a permission with none makes at() throw, which fails the
      // test.
      const std::string command_key = "plugin:" + module + "|" + permission.allowed_commands.at(0);
      // A built-in command is resolved if and only if its allow permission is in the module's
      // default set.
      EXPECT_EQ(authority_.access().allowed.contains(command_key), in_default) << command_key;
      resolved_builtins += in_default;
    }
  }
  // Must equal the 92 built-in keys counted in the access list test.
  EXPECT_EQ(resolved_builtins, 92u);
}

/// The access list of the table with one more entry: `command` denied for the host's pages.
ResolvedAccess access_with_denied(const std::string& command) {
  // Starts from the same access list the built-in authority uses, so only the added denial
  // differs.
  ResolvedAccess access = resolved_access();
  // Denies only the remote entry for the main windows, so local pages are still admitted.
  access.denied[command] = {{AccessEntry::Origin::remote, "http://127.0.0.1:*", kMainWindows}};
  return access;
}

TEST(PermissionAuthority, DeniedCommandsWinOverAllowedOnes) {
  PermissionAuthority authority(permission_manifests(), access_with_denied("plugin:window|title"),
                                PermissionAuthority::AppManifest::present);
  EXPECT_EQ(check(authority, "plugin:window|title", "main", "http://127.0.0.1:9/"),
            "Command plugin:window|title not allowed by ACL");
  // The local page is still admitted because the denial covers only remote pages.
  EXPECT_EQ(check(authority, "plugin:window|title", "main", "wexel://localhost/"), std::nullopt);
  // Another command stays admitted on the host's page, so the denial applies to its own key alone.
  EXPECT_EQ(check(authority, "plugin:window|scale_factor", "main", "http://127.0.0.1:9/"), std::nullopt);
}

TEST(PermissionAuthority, WithoutOwnManifestLocalPagesReachOwnCommandsUnchecked) {
  // No access list and the own manifest marked absent.
  PermissionAuthority authority(permission_manifests(), ResolvedAccess{}, PermissionAuthority::AppManifest::absent);
  // Under these settings a command without the "plugin:" prefix is admitted from a local page
  // without any entry in the list.
  EXPECT_EQ(check(authority, "ui_set_zoom", "main", "wexel://localhost/"), std::nullopt);
  // The same command from a remote page is still refused.
  EXPECT_TRUE(check(authority, "ui_set_zoom", "main", "http://127.0.0.1:9/"));
  // Built-in plug-in commands are still checked against the empty list, so they are refused even
  // locally.
  EXPECT_TRUE(check(authority, "plugin:window|close", "main", "wexel://localhost/"));
}

}  // namespace
}  // namespace appctx
