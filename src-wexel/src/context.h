#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "permissions.h"
#include "semver.h"

namespace appctx {

/// Settings from which the window shell creates its updater plug-in.
struct UpdaterSettings {
  /// URL templates of the release manifest; "{{target}}" and "{{arch}}" are filled in by the
  /// update check.
  std::vector<std::string> endpoints;
  /// Base64 text (one line) of a minisign public-key file; updates must verify against it.
  std::string pubkey;
};

/// A raw RGBA image, rows top to bottom, 4 bytes per pixel, referring to read-only data.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The window-shell configuration fixed at build time.
struct AppConfig {
  std::string product_name;
  std::optional<std::string> main_binary_name;  ///< not set: the shell uses its own default
  std::string version;                          ///< as written, "0.2.43"
  std::string identifier;                       ///< reverse-domain application identifier

  // Application section. No window is declared (the shell creates `main` itself), no content
  // security policy, headers, asset protocol, isolation, tray or global script object.
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  bool with_global_object = false;
  bool gtk_app_id_from_identifier = false;

  // Build section.
  std::string frontend_dist;                 ///< "assets"
  std::optional<std::string> dev_url;        ///< none

  // Packaging section.
  std::vector<std::string> bundle_icons;

  /// Plug-in settings by plug-in name; exactly one entry, "updater".
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

/// Everything the desktop shell is started with; built once, never changed afterwards.
struct ApplicationContext {
  AppConfig config;
  PackageInfo package;
  UpdaterSettings updater;  ///< the typed form of config.plugins["updater"]
  Icon default_window_icon;
  EmbeddedAssets assets;
  PermissionAuthority authority;

  const std::string& identifier() const { return config.identifier; }
  const SemVer& version() const { return package.version; }
  /// The decompressed start page "/index.html".
  std::optional<std::string> start_page() const { return assets.get("/index.html"); }
};

/// Builds the application context from the embedded assets. Has no other input; throws only if
/// a constant of the build does not parse (a build fault) or memory runs out.
ApplicationContext build_context(EmbeddedAssets assets);

/// The 32 x 32 RGBA product icon in read-only data.
Icon default_window_icon();

}  // namespace appctx
