#pragma once

#include <string>

/// The desktop configuration fixed at start-up and copied into every thread that needs it. The
/// entry fills it from product.h; the shell reads it.
struct DesktopConfig {
  DesktopConfig(std::string app_slug, std::string product_name, std::string data_dir_name)
      : app_slug(std::move(app_slug)),
        product_name(std::move(product_name)),
        data_dir_name(std::move(data_dir_name)) {}

  std::string app_slug;       ///< the product id, also the host's flavour (APP_FLAVOR)
  std::string product_name;   ///< window and dialog titles
  std::string data_dir_name;  ///< per-user data directory under the home directory
};
