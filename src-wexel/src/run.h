#pragma once

#include "context.h"
#include "desktop_config.h"

/// Assembles the desktop shell from the context and runs its event loop on the calling (main)
/// thread. The process ends inside the loop; when the application cannot be assembled it writes
/// "failed to build <product name> desktop host: <error>" to standard error and exits with 101.
[[noreturn]] void run(wexel::ApplicationContext context, DesktopConfig config);
