// Limits and switches of one turn, and the optional token budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json_py.h"

namespace ostine::agent {

/// The `budget` object of the configuration.
struct BudgetLimits {
  std::int64_t max_tokens = 0;
  std::int64_t max_steps = 0;
  std::int64_t max_tool_calls = 0;
  double cached_token_weight = 0.1;
  bool operator==(const BudgetLimits&) const = default;
};

/// Running counters of a turn's budget.
struct BudgetUsage {
  std::int64_t tokens = 0;
  std::int64_t steps = 0;
  std::int64_t tool_calls = 0;
  bool operator==(const BudgetUsage&) const = default;
};

struct BudgetCharge {
  BudgetUsage usage;
  bool exceeded = false;
  bool operator==(const BudgetCharge&) const = default;
};

/// Charges one usage report: `tokens` (negative counts as 0) with `cached` prompt tokens
/// weighted by `cached_token_weight`; never charges a negative amount. A limit of 0 is a
/// real limit: `exceeded` is true when any new counter is above its limit.
BudgetCharge consume_budget(const BudgetUsage& usage, const BudgetLimits& limits,
                            std::int64_t tokens, std::int64_t cached, bool count_step,
                            bool count_call);

/// One field per configuration key; absent optionals mean "no limit".
struct LoopConfig {
  std::optional<BudgetLimits> budget;
  std::uint32_t max_rounds = 32;
  std::uint32_t max_tool_errors = 3;
  bool persist_tool_results = false;
  bool parallel_tools = true;
  bool tool_dedup = true;
  std::optional<std::uint64_t> tool_timeout_ms = 300000;
  std::optional<std::uint64_t> soft_timeout_ms;
  bool wrap_up_keeps_tools = false;
  std::uint32_t wrap_up_max_tool_rounds = 4;
  std::optional<std::uint64_t> wrap_up_tool_timeout_ms;
  std::optional<std::uint64_t> wrap_up_hard_cap_ms;
  std::optional<std::uint64_t> idle_stream_timeout_ms;
  std::optional<std::uint64_t> idle_stream_max_chars;
  std::optional<std::uint64_t> reasoning_without_progress_chars;
  std::uint64_t idle_reasoning_gap_ms = 300000;
  std::string steer_mode = "boundary";

  /// Reads the turn configuration leniently: a value that is not an object gives every
  /// default; a key that is absent or does not fit its rule takes its default. Never fails.
  static LoopConfig from_json(const Json& value);

  bool operator==(const LoopConfig&) const = default;
};

}  // namespace ostine::agent
