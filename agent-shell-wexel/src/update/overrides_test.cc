#include <cstdlib>
#include <string>

#include "update/update.h"

namespace update {

// Only the program built for the update tests links this: it may send the check to a server
// on loopback and give up on a silent server sooner. The public key stays the built-in one,
// so every package is still verified against it.
void apply_build_overrides(wexel::UpdaterConfig& config) {
  if (const char* origin = std::getenv("VELLMAR_UPDATE_TEST_ORIGIN"); origin && *origin) {
    config.endpoint_origin = origin;
  }
  if (const char* stall = std::getenv("VELLMAR_UPDATE_TEST_STALL_SECONDS"); stall && *stall) {
    config.stall_timeout_s = std::strtol(stall, nullptr, 10);
  }
}

}  // namespace update
