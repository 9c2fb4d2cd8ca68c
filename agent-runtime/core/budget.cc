/*
 * Turns usage reports into budget counters and reads a turn's configuration from JSON.
 * consume_budget nets cached prompt tokens down to a weighted share, then adds the charge and the
 * optional step and call increments with saturating arithmetic. It flags the result when any
 * counter goes above its limit. LoopConfig::from_json starts from a default config and applies the
 * readers below key by key, so a value of the wrong type or sign leaves that key's default in
 * place.
 */
#include "budget.h"

#include <cmath>
#include <limits>

#include "saturating.h"

namespace ostine::agent {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Clamps a double into int64 range before the cast, since casting a value outside that range is
// undefined. NaN gives 0, and anything at or beyond ±2^63 saturates; for example, 1e19 gives
// INT64_MAX.
std::int64_t saturating_double_to_i64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return kI64Max;
  if (value <= -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(value);
}

// A JSON integer that is not negative (the parser stores those unsigned; values built
// in code may be stored signed).
std::optional<std::uint64_t> read_unsigned(const Json& value) {
  // Checks the unsigned form first because a parsed non-negative integer is stored that way, and
  // is_number_integer would also be true for it.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Reads as 0 when the key is absent, is not an integer, or is unsigned above INT64_MAX; a negative
// signed value is kept. A limit read as 0 still counts as a limit.
std::int64_t read_signed_or_zero(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(kI64Max) ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

void read_bool(const Json& object, const char* key, bool& field) {
  auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) field = it->get<bool>();
}

void read_count32(const Json& object, const char* key, std::uint32_t& field) {
  auto it = object.find(key);
  if (it == object.end()) return;
  // A negative value, a non-integer or a missing key leaves the field as it was.
  if (auto v = read_unsigned(*it)) field = static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> read_optional_u64(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // A present value that is not a non-negative integer also gives nullopt, just like an absent
  // key.
  return read_unsigned(*it);
}

}  // namespace

BudgetCharge consume_budget(const BudgetUsage& usage, const BudgetLimits& limits,
                            std::int64_t tokens, std::int64_t cached, bool count_step,
                            bool count_call) {
  // Worked example: tokens 1000, cached 400, weight 0.1. The weighted share is floor(40.0) = 40,
  // so the net charge is 1000 − 400 + 40 = 640.
  std::int64_t charge = tokens < 0 ? 0 : tokens;
  if (cached > 0) {
    const std::int64_t weighted = saturating_double_to_i64(
        std::floor(static_cast<double>(cached) * limits.cached_token_weight));
    // charge >= 0 and cached > 0, so only the weighted share can overflow.
    const std::int64_t net = saturating_add(charge - cached, weighted);
    // When cached exceeds tokens, net is negative; it is clamped to 0, so a report never lowers
    // usage.
    charge = net < 0 ? 0 : net;
  }
  BudgetCharge result;
  result.usage.tokens = saturating_add(usage.tokens, charge);
  // Steps and tool calls move by one only when their flag asks for it; otherwise they are copied
  // unchanged.
  result.usage.steps = count_step ? saturating_add<std::int64_t>(usage.steps, 1) : usage.steps;
  result.usage.tool_calls =
      count_call ? saturating_add<std::int64_t>(usage.tool_calls, 1) : usage.tool_calls;
  // The comparison is strictly greater than, so usage equal to a limit is still within budget.
  result.exceeded = result.usage.tokens > limits.max_tokens ||
                    result.usage.steps > limits.max_steps ||
                    result.usage.tool_calls > limits.max_tool_calls;
  return result;
}

LoopConfig LoopConfig::from_json(const Json& value) {
  LoopConfig config;
  if (!value.is_object()) return config;

  // The presence of a budget object, even an empty one, switches the budget on; its absent limits
  // read as 0.
  if (auto it = value.find("budget"); it != value.end() && it->is_object()) {
    BudgetLimits limits;
    limits.max_tokens = read_signed_or_zero(*it, "max_tokens");
    limits.max_steps = read_signed_or_zero(*it, "max_steps");
    limits.max_tool_calls = read_signed_or_zero(*it, "max_tool_calls");
    if (auto w = it->find("cached_token_weight"); w != it->end() && w->is_number())
      limits.cached_token_weight = w->get<double>();
    config.budget = limits;
  }
  read_count32(value, "max_rounds", config.max_rounds);
  read_count32(value, "max_tool_errors", config.max_tool_errors);
  read_bool(value, "persist_tool_results", config.persist_tool_results);
  read_bool(value, "parallel_tools", config.parallel_tools);
  read_bool(value, "tool_dedup", config.tool_dedup);
  // Present but not a non-negative integer (null included) switches the time-out off.
  if (value.contains("tool_timeout_ms")) config.tool_timeout_ms = read_optional_u64(value, "tool_timeout_ms");
  config.soft_timeout_ms = read_optional_u64(value, "soft_timeout_ms");
  read_bool(value, "wrap_up_keeps_tools", config.wrap_up_keeps_tools);
  read_count32(value, "wrap_up_max_tool_rounds", config.wrap_up_max_tool_rounds);
  config.wrap_up_tool_timeout_ms = read_optional_u64(value, "wrap_up_tool_timeout_ms");
  config.wrap_up_hard_cap_ms = read_optional_u64(value, "wrap_up_hard_cap_ms");
  config.idle_stream_timeout_ms = read_optional_u64(value, "idle_stream_timeout_ms");
  config.idle_stream_max_chars = read_optional_u64(value, "idle_stream_max_chars");
  config.reasoning_without_progress_chars =
      read_optional_u64(value, "reasoning_without_progress_chars");
  // The gap is not optional, so a malformed value keeps the default of 300000 rather than clearing
  // it.
  if (auto gap = read_optional_u64(value, "idle_reasoning_gap_ms")) config.idle_reasoning_gap_ms = *gap;
  // Any string is accepted for steer_mode; a non-string keeps the default.
  if (auto it = value.find("steer_mode"); it != value.end() && it->is_string())
    config.steer_mode = it->get<std::string>();
  return config;
}

}  // namespace ostine::agent
