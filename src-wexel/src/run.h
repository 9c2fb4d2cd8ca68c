#pragma once
// The contract between the process entry and the desktop shell: the entry builds the
// application context and the desktop configuration and hands both to `run`, which the
// shell implements.

#include "context.h"
#include "desktop_config.h"

/// Assembles the desktop shell from the context and runs its event loop on the calling (main)
/// thread. The process ends inside the loop; when the application cannot be assembled it writes
/// "failed to build <product name> desktop host: <error>" to standard error and exits with 101.
[[noreturn]] void run(appctx::ApplicationContext context, DesktopConfig config);
