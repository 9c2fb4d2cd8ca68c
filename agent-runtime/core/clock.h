// The turn's monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace ostine::agent {

/// The loop's monotonic clock. Tests give a clock of their own so that measured
/// durations are exact and waits cost no real time.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  /// Monotonic now. May be called from worker threads.
  virtual TimePoint now() const = 0;
  /// Asked before the loop sleeps `duration` on the turn's thread (retry waits and
  /// stream ticks). A clock that is not the machine's own advances itself and answers
  /// true, and the loop then does not wait at all. The machine clock answers false.
  virtual bool skip_wait(std::chrono::milliseconds duration) = 0;

  /// Whole milliseconds from `start` to now, 0 when the clock has not moved forward.
  std::uint64_t ms_since(TimePoint start) const {
    const auto elapsed = now() - start;
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
};

/// The machine's steady clock.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool skip_wait(std::chrono::milliseconds) override { return false; }
};

}  // namespace ostine::agent
