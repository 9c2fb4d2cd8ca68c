#include "context.h"

#include <stdexcept>

#include "build_settings.h"

namespace wexel {

ApplicationContext build_context(EmbeddedAssets assets) {
  // 1. Configuration.
  AppConfig config;
  config.product_name = "Ostine";
  config.version = "0.2.43";
  config.identifier = build_settings::kAppIdentifier;
  config.frontend_dist = "assets";
  config.bundle_icons = {"../resources/wexel-icons/32x32.png",
                         "../resources/wexel-icons/128x128.png",
                         "../resources/wexel-icons/128x128@2x.png"};
  UpdaterSettings updater{{build_settings::kUpdaterEndpoint}, build_settings::kUpdaterPubkey};
  config.plugins.emplace("updater", nlohmann::json{{"endpoints", updater.endpoints},
                                                   {"pubkey", updater.pubkey}});

  // 2. Package information.
  auto version = SemVer::parse(config.version);
  if (!version) throw std::logic_error("invalid package version: " + config.version);
  PackageInfo package{"Ostine", std::move(*version), "Vellmar Team", "Ostine Wexel desktop host",
                      "ostine-desktop"};

  // 3.-5. Icon, assets and the permission authority.
  return ApplicationContext{std::move(config),      std::move(package), std::move(updater),
                            default_window_icon(),  std::move(assets),  build_permission_authority()};
}

}  // namespace wexel
