#include "pending_bodies.h"

#include "update/update.h"
#include "wexel/runtime.h"

namespace shell {
namespace {
constexpr const char* kNoPythonRunner = "Python runner management is not available in this build";
CommandAnswer missing(const char* what) { return std::unexpected(std::string(what)); }
}  // namespace

// The table runs the check and the install on a thread of their own, which may wait for a
// task of the run time.
CommandAnswer app_release_snapshot(const wexel::App& app) { return update::app_release_snapshot(app); }
CommandAnswer app_release_check(const wexel::App& app) {
  return wexel::Runtime::instance().block_on(update::app_release_check(app));
}
CommandAnswer app_release_install(const wexel::App& app) {
  return wexel::Runtime::instance().block_on(update::app_release_install(app));
}

CommandAnswer python_runner_snapshot(const wexel::App&) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_download(const wexel::App&, std::optional<std::string>) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_cancel(const wexel::App&) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_pick_local(const wexel::App&) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_use_local(const wexel::App&, std::string) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_use_default(const wexel::App&) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_restart(const wexel::App&) { return missing(kNoPythonRunner); }

}  // namespace shell
