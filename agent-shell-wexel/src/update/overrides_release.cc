#include "update/update.h"

namespace update {

// A release build takes its endpoint and key from the build settings alone.
void apply_build_overrides(wexel::UpdaterConfig&) {}

}  // namespace update
