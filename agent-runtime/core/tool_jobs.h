// Tool executions of a turn: handed to the blocking workers and awaited on the turn's
// thread, each with its own time-out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clock.h"
#include "executor.h"
#include "run_time.h"
#include "types.h"

namespace ostine::agent {

// The tool executions a turn has started and that have not returned yet; the turn ends
// only once this is back to zero, also for calls whose result it stopped awaiting.
class TurnJobs {
 public:
  void started(std::size_t count) { running_.fetch_add(count, std::memory_order_relaxed); }
  void returned() {
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex_);
      all_returned_.notify_all();
    }
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    all_returned_.wait(lock, [this] { return running_.load(std::memory_order_acquire) == 0; });
  }

 private:
  std::atomic<std::size_t> running_{0};
  std::mutex mutex_;
  std::condition_variable all_returned_;
};

/// How a call of a tool round ended.
struct ToolOutcome {
  ToolExecOutcome value;
  std::uint64_t duration_ms = 0;
  bool executed = false;  ///< false for a call that a barrier kept from running
};

/// One call to run, with its time-out (none: waited for without one).
struct ToolJob {
  const ToolCall& call;
  std::optional<std::uint64_t> timeout_ms;
};

/// Runs the calls at once on the blocking workers and waits on the turn's thread until
/// each has ended: with its execution's outcome or, past its deadline while its clock is
/// not paused, with the time-out result. An execution that has finished wins over its
/// deadline. Outcomes come back in the order of `calls`, durations measured on `clock`.
/// Throws when no worker can be had; none of the calls then ran.
std::vector<ToolOutcome> execute_calls(RunTime& run_time, const Clock& clock,
                                       const std::shared_ptr<TurnJobs>& jobs,
                                       const std::shared_ptr<ToolExecutor>& executor,
                                       std::span<const ToolJob> calls);

/// The result that stands in for a repeated identical call.
ToolResult duplicate_tool_result(const ToolCall& call);

/// The result of a call that produced nothing within `timeout_ms`.
ToolResult tool_timeout_result(const std::string& tool_name, std::uint64_t timeout_ms);

}  // namespace ostine::agent
