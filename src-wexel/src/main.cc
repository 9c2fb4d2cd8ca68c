// The process entry of vellmar-agent: everything here is fixed at build time. The desktop
// configuration and the application context are handed to the shell's `run`, which owns the
// process from then on.

#include <utility>

#include "context.h"
#include "desktop_config.h"
#include "entry.h"
#include "run.h"

int main() {
  DesktopConfig config("ostine", "Ostine", ".ostine");
  wexel::EmbeddedAssets assets = wexel::EmbeddedAssets::builtin();
  // The builder runs on a thread of its own with a large stack, so that building the context
  // never depends on the main thread's stack limit.
  wexel::ApplicationContext context =
      wexel::build_context_on_thread(std::move(assets), &wexel::build_context);
  run(std::move(context), std::move(config));
}
