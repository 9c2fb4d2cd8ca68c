#pragma once
// The installer child's standard-output protocol: JSON progress and phase lines turned into
// runner status updates, and the text of an exit status in a failure message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files.h"

namespace python_runner {

/// A status change that one installer line calls for.
struct PhaseUpdate {
  RunnerPhase phase;
  std::optional<std::uint8_t> percent;
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> total;

  friend bool operator==(const PhaseUpdate&, const PhaseUpdate&) = default;
};

/// Follows one install's progress. With a known total, a progress line is reported only at
/// each 5-point step of the percent and at 100, so a download sends about twenty events.
class ProgressTracker {
 public:
  /// The update `line` calls for; nothing for an ignored or unreported line.
  std::optional<PhaseUpdate> apply(std::string_view line);

  std::uint64_t downloaded() const { return downloaded_; }
  std::optional<std::uint64_t> total() const { return total_; }

 private:
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> total_;
  std::uint8_t last_percent_ = 0;
};

/// The exit status as an install failure names it: "Some(ExitStatus(unix_wait_status(256)))"
/// for exit code 1; the raw wait status in decimal.
std::string installer_exit_text(int wait_status);

}  // namespace python_runner
