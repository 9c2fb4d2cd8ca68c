// The process entry of vellmar-agent: everything here is fixed at build time. The desktop
// configuration and the application context are handed to the shell's `run`, which owns the
// process from then on.

#include <string>
#include <utility>

#include "entry.h"
#include "product.h"
#include "run.h"

int main() {
  DesktopConfig config(std::string(appctx::kProductId), std::string(appctx::kProductName),
                       std::string(appctx::kDataDirName));
  appctx::EmbeddedAssets assets = appctx::EmbeddedAssets::builtin();
  // The builder runs on a thread of its own with a large stack, so that building the context
  // never depends on the main thread's stack limit.
  appctx::ApplicationContext context =
      appctx::build_context_on_thread(std::move(assets), &appctx::build_context);
  run(std::move(context), std::move(config));
}
