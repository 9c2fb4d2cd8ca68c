#pragma once
// The product's identity, fixed at build time and written only here.

#include <string_view>

namespace appctx {

inline constexpr std::string_view kProductId = "ostine";          ///< also the host's flavour
inline constexpr std::string_view kProductName = "Ostine";        ///< window and dialog titles
inline constexpr std::string_view kDataDirName = ".ostine";       ///< under the home directory

}  // namespace appctx
