#include "pending_bodies.h"

namespace shell {
namespace {
constexpr const char* kNoSelfUpdate = "application self-update is not available in this build";
constexpr const char* kNoPythonRunner = "Python runner management is not available in this build";
CommandAnswer missing(const char* what) { return std::unexpected(std::string(what)); }
}  // namespace

CommandAnswer app_release_snapshot(const wexel::App&) { return missing(kNoSelfUpdate); }
CommandAnswer app_release_check(const wexel::App&) { return missing(kNoSelfUpdate); }
CommandAnswer app_release_install(const wexel::App&) { return missing(kNoSelfUpdate); }

CommandAnswer python_runner_snapshot(const wexel::App&) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_download(const wexel::App&, std::optional<std::string>) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_cancel(const wexel::App&) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_pick_local(const wexel::App&) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_use_local(const wexel::App&, std::string) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_use_default(const wexel::App&) { return missing(kNoPythonRunner); }
CommandAnswer python_runner_restart(const wexel::App&) { return missing(kNoPythonRunner); }

}  // namespace shell
