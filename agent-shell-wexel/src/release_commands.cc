#include "command_bodies.h"
#include "update/update.h"
#include "wexel/runtime.h"

namespace shell {

// The table runs the check and the install on a thread of their own, which may wait for a
// task of the run time.
CommandAnswer app_release_snapshot(const wexel::App& app) { return update::app_release_snapshot(app); }
CommandAnswer app_release_check(const wexel::App& app) {
  return wexel::Runtime::instance().block_on(update::app_release_check(app));
}
CommandAnswer app_release_install(const wexel::App& app) {
  return wexel::Runtime::instance().block_on(update::app_release_install(app));
}

}  // namespace shell
