/*
 * Assembles the fixed application context from build-time constants: the window-shell
 * configuration, the package record whose version is parsed from the configuration's version text,
 * the updater settings, the icon, the given assets and the permission authority.
 */
#include "context.h"

#include <stdexcept>

#include "build_settings.h"
#include "product.h"

namespace appctx {

ApplicationContext build_context(EmbeddedAssets assets) {
  AppConfig config;
  config.product_name = kProductName;
  config.version = "0.2.43";
  config.identifier = build_settings::kAppIdentifier;
  config.frontend_dist = "assets";
  config.bundle_icons = {"../resources/wexel-icons/32x32.png",
                         "../resources/wexel-icons/128x128.png",
                         "../resources/wexel-icons/128x128@2x.png"};
  // The typed updater settings and the "updater" plug-in JSON are built from the same values, so
  // both views name one endpoint and one key.
  UpdaterSettings updater{{build_settings::kUpdaterEndpoint}, build_settings::kUpdaterPubkey};
  config.plugins.emplace("updater", nlohmann::json{{"endpoints", updater.endpoints},
                                                   {"pubkey", updater.pubkey}});

  auto version = SemVer::parse(config.version);
  if (!version) throw std::logic_error("invalid package version: " + config.version);
  PackageInfo package{std::string(kProductName), std::move(*version), "Vellmar Team",
                      std::string(kProductName) + " Wexel desktop host",
                      std::string(kProductId) + "-desktop"};

  return ApplicationContext{std::move(config),      std::move(package), std::move(updater),
                            default_window_icon(),  std::move(assets),  build_permission_authority()};
}

}  // namespace appctx
