// Per-call tool time-out clocks.
//
// Every timed tool call gets a registry of its own holding that call's clock. While the
// call's `execute` runs on its worker thread, `current_tool_timeout_registry()` answers
// that registry, so the tool can pause its own deadline (for example while it waits for
// the user) and resume it. While a clock is paused the deadline does not apply; a pause
// does not move the deadline.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ostine::agent {

class ToolTimeoutClock {
 public:
  /// Raises the pause count and wakes the waiting loop.
  void pause();
  /// Lowers the pause count (never below zero) and wakes the waiting loop.
  void resume();
  std::size_t pause_count() const;

  /// The loop's wake-up for pause and resume notifications (set by the engine).
  void set_waker(std::function<void()> waker);

 private:
  void wake();

  std::atomic<std::size_t> pause_count_{0};
  mutable std::mutex waker_mutex_;
  std::function<void()> waker_;
};

class ToolTimeoutRegistry {
 public:
  /// Stores `clock` under a copy of `call_id`, replacing one stored before.
  void insert(const std::string& call_id, std::shared_ptr<ToolTimeoutClock> clock);
  /// The clock stored under `call_id`, or null.
  std::shared_ptr<ToolTimeoutClock> find(const std::string& call_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ToolTimeoutClock>> clocks_;
};

/// The registry of the timed tool call running on this thread, or null.
std::shared_ptr<ToolTimeoutRegistry> current_tool_timeout_registry();

/// Sets this thread's registry for the lifetime of the guard and restores the previous one.
class ToolTimeoutRegistryScope {
 public:
  explicit ToolTimeoutRegistryScope(std::shared_ptr<ToolTimeoutRegistry> registry);
  ~ToolTimeoutRegistryScope();
  ToolTimeoutRegistryScope(const ToolTimeoutRegistryScope&) = delete;
  ToolTimeoutRegistryScope& operator=(const ToolTimeoutRegistryScope&) = delete;

 private:
  std::shared_ptr<ToolTimeoutRegistry> previous_;
};

}  // namespace ostine::agent
