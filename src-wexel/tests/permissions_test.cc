#include "permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace appctx {
namespace {

const std::vector<std::string> kAppCommands = {
    "app_release_check",       "app_release_install",       "app_release_snapshot",
    "host_capture_screenshot", "host_read_clipboard",       "host_read_clipboard_text",
    "host_save_text_file",     "host_select_directory",     "python_runner_cancel",
    "python_runner_download",  "python_runner_pick_local",  "python_runner_restart",
    "python_runner_snapshot",  "python_runner_use_default", "python_runner_use_local"};

std::optional<std::string> check(const PermissionAuthority& authority, const std::string& command,
                                 const std::string& label, const std::string& page) {
  auto admitted = authority.check_command(command, label, page);
  if (admitted) return std::nullopt;
  return admitted.error();
}

class Admission : public ::testing::Test {
 protected:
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
    EXPECT_EQ(check(authority_, command, "main", "http://127.0.0.1:40123/"), std::nullopt) << command;
    EXPECT_EQ(check(authority_, command, "main", "wexel://localhost/index.html"), std::nullopt)
        << command;
    EXPECT_TRUE(check(authority_, command, "popup", "http://127.0.0.1:40123/")) << command;
    EXPECT_TRUE(check(authority_, command, "main", "http://localhost:40123/")) << command;
  }
}

TEST_F(Admission, RefusesPageAddressesThatDoNotParse) {
  EXPECT_EQ(check(authority_, "app_release_check", "main", "http://127.0.0.1:99999/"),
            "Command app_release_check not allowed by ACL");
  EXPECT_EQ(check(authority_, "app_release_check", "main", ""), "Command app_release_check not allowed by ACL");
  EXPECT_EQ(check(authority_, "app_release_check", "main", "http://127.0.0.1:5173/"), std::nullopt);
}

TEST_F(Admission, ResolvedListHasALocalAndARemoteEntryPerKey) {
  const ResolvedAccess& access = authority_.access();
  EXPECT_TRUE(access.denied.empty());
  std::size_t own = 0;
  for (const auto& [key, entries] : access.allowed) {
    if (!key.starts_with("plugin:")) {
      ++own;
      EXPECT_NE(std::find(kAppCommands.begin(), kAppCommands.end(), key), kAppCommands.end()) << key;
    }
    ASSERT_EQ(entries.size(), 2u) << key;
    EXPECT_EQ(entries[0].origin, ResolvedCommand::Origin::local) << key;
    EXPECT_FALSE(entries[0].remote_url) << key;
    EXPECT_EQ(entries[1].origin, ResolvedCommand::Origin::remote) << key;
    ASSERT_TRUE(entries[1].remote_url) << key;
    EXPECT_EQ(entries[1].remote_url->text(), "http://127.0.0.1:*") << key;
    for (const ResolvedCommand& e : entries) {
      ASSERT_EQ(e.windows.size(), 1u) << key;
      EXPECT_EQ(e.windows[0].pattern(), "main") << key;
      EXPECT_TRUE(e.webviews.empty()) << key;
    }
  }
  EXPECT_EQ(own, kAppCommands.size());
  EXPECT_TRUE(authority_.has_app_manifest());
}

TEST_F(Admission, HoldsTheOwnManifestAndTheShellCatalogue) {
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : authority_.manifests()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "__app-acl__", "core",          "core:app",  "core:event",   "core:image", "core:menu",
      "core:path",   "core:resources", "core:tray", "core:webview", "core:window"};
  EXPECT_EQ(keys, expected);

  const PermissionManifest& own = authority_.manifests().at("__app-acl__");
  EXPECT_FALSE(own.default_set);
  EXPECT_TRUE(own.permission_sets.empty());
  ASSERT_EQ(own.permissions.size(), kAppCommands.size());
  for (const std::string& command : kAppCommands) {
    std::string id = "allow-" + command;
    std::replace(id.begin(), id.end(), '_', '-');
    auto it = own.permissions.find(id);
    ASSERT_NE(it, own.permissions.end()) << id;
    EXPECT_EQ(it->second.allowed_commands, std::vector<std::string>{command});
    EXPECT_TRUE(it->second.denied_commands.empty());
  }
  // Every built-in command has an allow and a deny permission, and every command of a module's
  // default set is in the resolved list.
  for (const auto& [key, manifest] : authority_.manifests()) {
    if (!key.starts_with("core:")) continue;
    std::string module = key.substr(5);
    ASSERT_TRUE(manifest.default_set) << key;
    for (const std::string& allow : manifest.default_set->permissions) {
      const Permission& p = manifest.permissions.at(allow);
      EXPECT_TRUE(authority_.access().allowed.contains("plugin:" + module + "|" + p.allowed_commands[0]));
      EXPECT_TRUE(manifest.permissions.contains("deny-" + allow.substr(6))) << allow;
    }
  }
}

TEST(PermissionResolution, FailsOnUnknownPermissionOrBadPattern) {
  auto manifests = core_permission_manifests();
  manifests.emplace(std::string(kAppManifestKey), app_permission_manifest());
  Capability capability = main_capability();
  EXPECT_TRUE(resolve_capability(capability, manifests));

  Capability unknown = capability;
  unknown.permissions.push_back("allow-ui-set-zoom");
  EXPECT_FALSE(resolve_capability(unknown, manifests));
  Capability bad_window = capability;
  bad_window.windows = {"[main"};
  EXPECT_FALSE(resolve_capability(bad_window, manifests));
  Capability bad_url = capability;
  bad_url.remote_urls = {"127.0.0.1:*"};
  EXPECT_FALSE(resolve_capability(bad_url, manifests));
}

TEST(PermissionResolution, DeniedCommandsWinOverAllowedOnes) {
  auto manifests = core_permission_manifests();
  manifests.emplace(std::string(kAppManifestKey), app_permission_manifest());
  Capability capability = main_capability();
  capability.permissions.push_back("core:window:deny-title");
  auto access = resolve_capability(capability, manifests);
  ASSERT_TRUE(access);
  PermissionAuthority authority(manifests, *access, PermissionAuthority::AppManifest::present);
  EXPECT_EQ(check(authority, "plugin:window|title", "main", "http://127.0.0.1:9/"),
            "Command plugin:window|title not allowed by ACL");
  EXPECT_EQ(check(authority, "plugin:window|scale_factor", "main", "http://127.0.0.1:9/"), std::nullopt);
}

TEST(PermissionResolution, WithoutOwnManifestLocalPagesReachOwnCommandsUnchecked) {
  auto manifests = core_permission_manifests();
  Capability capability = main_capability();
  capability.permissions = {"core:default"};
  auto access = resolve_capability(capability, manifests);
  ASSERT_TRUE(access);
  PermissionAuthority authority(manifests, *access, PermissionAuthority::AppManifest::absent);
  EXPECT_EQ(check(authority, "ui_set_zoom", "main", "wexel://localhost/"), std::nullopt);
  EXPECT_TRUE(check(authority, "ui_set_zoom", "main", "http://127.0.0.1:9/"));
  EXPECT_TRUE(check(authority, "plugin:window|close", "main", "wexel://localhost/"));
}

}  // namespace
}  // namespace appctx
