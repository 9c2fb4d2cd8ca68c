/*
 * Command bodies that read and change the runner state shared through `RunnerApp`: its cancel slot
 * and its tracked status. Most bodies answer with a fresh `snapshot` of that state. Locked state
 * that is poisoned is skipped, not acted on. `accepts_python_version` checks the probe's version
 * text by using `version_number` on each of the first two dot-separated parts.
 */
#include "commands.h"

#include <cctype>

#include "messages.h"

namespace fs = std::filesystem;

namespace python_runner {
namespace {

/// A version number: decimal digits with an optional leading "+", 0..255.
std::optional<unsigned> version_number(std::string_view text) {
  // A single leading "+" is dropped. A "+" on its own then leaves nothing and is rejected.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps `value` small. For example, "256" is rejected at its last
    // digit, and a long run of digits can never overflow.
    if (value > 255) return std::nullopt;
  }
  return value;
}

}  // namespace

PythonRunnerSnapshot python_runner_snapshot(const RunnerApp& app) { return snapshot(*app.state); }

PythonRunnerSnapshot python_runner_cancel(const RunnerApp& app) {
  {
    auto cancel = app.state->cancel.lock();
    if (!cancel.poisoned()) {
      // `exchange` takes the sender out of the slot, so a second cancel finds nothing to fire.
      if (auto sender = std::exchange(*cancel, std::nullopt)) sender->fire();
    }
  }
  return snapshot(*app.state);
}

void python_runner_restart(const RunnerApp& app) {
  if (app.restart) app.restart();
}

asio::awaitable<std::optional<std::string>> python_runner_pick_local(RunnerApp app) {
  // With no picker available, the answer is null, the same as a closed picker.
  if (!app.pick_file) co_return std::nullopt;
  std::string title(messages::kPickTitle);
  auto picked = co_await app.pick_file(std::move(title));
  if (!picked) co_return std::nullopt;
  co_return display_path(*picked);
}

PythonRunnerSnapshot python_runner_use_default(const RunnerApp& app) {
  const std::optional<RunnerContext> context = copy_context(*app.state);
  // Without a context (no readable lock, or no target for the platform), the status is answered
  // unchanged and no event is sent.
  if (!context) return snapshot(*app.state);

  const fs::path runner = default_destination(*context) / context->target.runner;
  // A configuration that cannot be written leaves the status as it was; the event and the
  // answer then carry it unchanged.
  if (is_regular_file_at(runner) &&
      write_config(context->user_data_dir, RunnerConfig{.source = "default", .url = std::nullopt, .path = std::nullopt, .runner = runner})) {
    auto tracked = app.state->tracked.lock();
    if (!tracked.poisoned()) {
      // A restart is asked for when no runner is active or a different one is. If the default is
      // already the active runner, the message says it is in use.
      const bool restart = !tracked->active_runner || !same_path(*tracked->active_runner, runner);
      tracked->source = "default";
      tracked->configured_url.reset();
      tracked->configured_runner = runner;
      tracked->phase = Phase::Ready;
      tracked->message = std::string(restart ? messages::kRestartToUse : messages::kDefaultInUse);
    }
  }
  // The event is sent even when nothing changed, for example when the default runner is not
  // installed.
  emit_snapshot(app, snapshot(*app.state));
  return snapshot(*app.state);
}

bool accepts_python_version(std::string_view text) {
  // At least one dot is needed, so "3" is rejected. Tracing "3.12.1": the major part is "3", the
  // rest is "12.1", and the minor part is "12", so the result is true. "3.8" gives false and "4.0"
  // gives true.
  const std::size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return false;
  std::string_view rest = text.substr(first_dot + 1);
  const auto major = version_number(text.substr(0, first_dot));
  const auto minor = version_number(rest.substr(0, rest.find('.')));
  if (!major || !minor) return false;
  return *major > 3 || (*major == 3 && *minor >= 9);
}

}  // namespace python_runner
