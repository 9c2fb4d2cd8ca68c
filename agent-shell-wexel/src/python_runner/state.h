#pragma once
// The Python runner's managed state: the status the page sees, the context an install
// needs, the cancel signal of a running install and the lock that runs installs one at a
// time; with the status answer, its update and the start-up configuration.

#include <cstdint>
#include <filesystem>
#include <functional>

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wexel/async_lock.h"
#include "files.h"
#include "guarded.h"

namespace python_runner {

/// The status as the page sees it; `to_json` gives the compact wire form.
struct PythonRunnerSnapshot {
  bool supported = false;
  std::string source;
  std::string phase;
  std::optional<std::uint8_t> percent;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> message;
  std::optional<std::string> default_url;
  std::optional<std::string> configured_url;
  std::optional<std::string> active_runner;
  std::optional<std::string> configured_runner;
  bool restart_required = false;

  /// Compact JSON, members in their fixed order, absent members left out.
  std::string to_json() const;

  friend bool operator==(const PythonRunnerSnapshot&, const PythonRunnerSnapshot&) = default;
};

/// The one-shot signal that ends a running install. Fires at most once; a sender that is
/// discarded unfired fires as it goes, so an install never waits on a signal nobody holds.
class CancelSender {
 public:
  explicit CancelSender(std::function<void()> fire) : fire_(std::move(fire)) {}
  CancelSender(CancelSender&& other) noexcept : fire_(std::exchange(other.fire_, nullptr)) {}
  CancelSender& operator=(CancelSender&& other) noexcept {
    if (this != &other) {
      fire();
      fire_ = std::exchange(other.fire_, nullptr);
    }
    return *this;
  }
  ~CancelSender() { fire(); }

  void fire() {
    if (auto f = std::exchange(fire_, nullptr)) f();
  }

 private:
  std::function<void()> fire_;
};

struct PythonRunnerState {
  Guarded<Tracked> tracked;
  Guarded<std::optional<RunnerContext>> context;
  Guarded<std::optional<CancelSender>> cancel;
  wexel::AsyncLock install_lock;
};

/// What the host launch hands over once it has settled the runner.
struct RunnerSetup {
  std::filesystem::path user_data_dir;
  std::filesystem::path node;
  std::string platform{kPlatform};
  std::optional<std::filesystem::path> engine_dir;
  std::optional<PythonRunnerLock> lock;
  std::optional<std::filesystem::path> active_runner;
  bool downloadable = false;
};

/// What the runner's operations need of the application: the state and the page's event
/// channel (a compact JSON text per event), plus the dialogs and restart of the window shell.
struct RunnerApp {
  std::shared_ptr<PythonRunnerState> state;
  std::function<void(std::string_view event, const std::string& json)> emit;
  /// Opens the picker for one existing file; the chosen path or nothing once it closes.
  std::function<asio::awaitable<std::optional<std::filesystem::path>>(std::string title)> pick_file;
  std::function<void()> restart;
};

void configure(PythonRunnerState& state, const RunnerSetup& setup);
PythonRunnerSnapshot snapshot(PythonRunnerState& state);

/// A copy of the context taken at host start; nothing when none was taken or its lock is
/// marked by a failed holder.
std::optional<RunnerContext> copy_context(PythonRunnerState& state);

/// Replaces phase, percent, byte counts and message at once, then sends the event.
void set_phase(const RunnerApp& app, RunnerPhase phase, std::optional<std::uint8_t> percent,
               std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total,
               std::optional<std::string> message);

/// Sends `snapshot` as the event "python-runner-state" (nothing without an event channel).
void emit_snapshot(const RunnerApp& app, const PythonRunnerSnapshot& snapshot);

}  // namespace python_runner
