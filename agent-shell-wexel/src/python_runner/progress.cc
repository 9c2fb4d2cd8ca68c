/*
 * Turns installer output lines into progress updates. ProgressTracker keeps the latest downloaded
 * and total counts and the last percentage sent, so apply must see lines in order. Progress lines
 * update counts and report a percentage only in steps of at least 5 or at 100; phase lines report
 * a named phase with the counts so far; anything else yields nothing.
 */
#include "progress.h"

#include <algorithm>
#include <limits>

#include "strict_json.h"

namespace python_runner {
namespace {

/// A JSON integer 0..2^64-1 written without fraction or exponent; anything else is missing.
std::optional<std::uint64_t> count_at(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // Negative, fractional and exponent forms fail is_number_unsigned, so they keep the earlier
  // count instead of resetting it.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::optional<PhaseUpdate> ProgressTracker::apply(std::string_view line) {
  auto parsed = runner_json::parse_strict(line);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const nlohmann::json* doc = &parsed->value;
  const auto type = doc->find("type");
  if (type == doc->end() || !type->is_string()) return std::nullopt;

  if (*type == "progress") {
    if (auto d = count_at(*doc, "downloaded")) downloaded_ = *d;
    if (auto t = count_at(*doc, "total")) total_ = *t;
    if (!total_) return PhaseUpdate{Phase::Downloading, std::nullopt, downloaded_, std::nullopt};
    // A zero total cannot be divided by, so the line is dropped.
    if (*total_ == 0) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of overflowing; a maximum scaled value then clamps to 100.
    const std::uint64_t scaled = downloaded_ > kMax / 100 ? kMax : downloaded_ * 100;
    const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, scaled / *total_));
    // With last at 40, 44 is dropped and 45 sent; 100 is sent even when repeated.
    if (percent != 100 && percent < last_percent_ + 5) return std::nullopt;
    last_percent_ = percent;
    return PhaseUpdate{Phase::Downloading, percent, downloaded_, total_};
  }
  if (*type == "phase") {
    const auto phase = doc->find("phase");
    // A phase line without a string phase reports Downloading.
    const RunnerPhase named = phase != doc->end() && phase->is_string() ? RunnerPhase::reported(phase->get<std::string>())
                                                                         : RunnerPhase(Phase::Downloading);
    return PhaseUpdate{named, std::nullopt, downloaded_, total_};
  }
  return std::nullopt;
}

std::string installer_exit_text(int wait_status) {
  // The raw wait status is embedded as is, not decoded into an exit code or signal.
  return "Some(ExitStatus(unix_wait_status(" + std::to_string(wait_status) + ")))";
}

}  // namespace python_runner
