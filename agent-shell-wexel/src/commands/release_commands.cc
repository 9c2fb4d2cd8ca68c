/*
 * Hands the page's release commands to the update module unchanged: the snapshot answers at once,
 * while the check and the install resume with the update's own answer.
 */
#include "commands/command_bodies.h"
#include "update/update.h"

namespace shell {

CommandAnswer app_release_snapshot(const wexel::App& app) { return update::app_release_snapshot(app); }
asio::awaitable<CommandAnswer> app_release_check(wexel::App app) { co_return co_await update::app_release_check(app); }
asio::awaitable<CommandAnswer> app_release_install(wexel::App app) {
  co_return co_await update::app_release_install(app);
}

}  // namespace shell
