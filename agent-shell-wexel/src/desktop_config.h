#pragma once

#include <string>

/// The desktop configuration fixed at start-up and copied into every thread that needs it.
struct DesktopConfig {
  DesktopConfig(std::string product_id, std::string product_name, std::string data_dir_name)
      : product_id(std::move(product_id)),
        product_name(std::move(product_name)),
        data_dir_name(std::move(data_dir_name)) {}

  std::string product_id;     ///< also the host's flavour (APP_FLAVOR)
  std::string product_name;   ///< window and dialog titles
  std::string data_dir_name;  ///< per-user data directory under the home directory
};
