/*
 * Keeps a pause counter for each tool call, a map from call id to those counters, and a
 * thread-local "current" registry. `pause` and `resume` change the counter and then call whatever
 * waker `set_waker` installed last. The scope object installs a registry for the current thread
 * and puts back the previous one when it ends, so scopes can nest.
 */
#include "tool_timeout.h"

#include <utility>

namespace ostine::agent {

void ToolTimeoutClock::pause() {
  pause_count_.fetch_add(1);
  wake();
}

void ToolTimeoutClock::resume() {
  std::size_t current = pause_count_.load();
  // At zero the loop does not run, so an unmatched resume leaves the count at zero; it still wakes
  // the waiter. When another thread changes the count first, `compare_exchange_weak` reloads
  // `current` and the loop tries again.
  while (current > 0 && !pause_count_.compare_exchange_weak(current, current - 1)) {
  }
  wake();
}

std::size_t ToolTimeoutClock::pause_count() const { return pause_count_.load(); }

void ToolTimeoutClock::set_waker(std::function<void()> waker) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(waker);
}

void ToolTimeoutClock::wake() {
  std::function<void()> waker;
  {
    std::lock_guard lock(waker_mutex_);
    // The waker is copied while the lock is held and called after it is released, so a waker that
    // calls `set_waker` cannot deadlock on `waker_mutex_`.
    waker = waker_;
  }
  if (waker) waker();
}

void ToolTimeoutRegistry::insert(const std::string& call_id,
                                 std::shared_ptr<ToolTimeoutClock> clock) {
  std::lock_guard lock(mutex_);
  clocks_[call_id] = std::move(clock);
}

std::shared_ptr<ToolTimeoutClock> ToolTimeoutRegistry::find(const std::string& call_id) const {
  std::lock_guard lock(mutex_);
  auto it = clocks_.find(call_id);
  return it == clocks_.end() ? nullptr : it->second;
}

namespace {
// Each thread has its own slot, so a registry installed on one worker is not visible to the
// others.
thread_local std::shared_ptr<ToolTimeoutRegistry> current_registry;
}

std::shared_ptr<ToolTimeoutRegistry> current_tool_timeout_registry() { return current_registry; }

ToolTimeoutRegistryScope::ToolTimeoutRegistryScope(std::shared_ptr<ToolTimeoutRegistry> registry)
    : previous_(std::exchange(current_registry, std::move(registry))) {}

ToolTimeoutRegistryScope::~ToolTimeoutRegistryScope() { current_registry = std::move(previous_); }

}  // namespace ostine::agent
