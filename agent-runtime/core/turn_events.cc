/*
 * Builds each kind of LoopEvent a turn reports, turning typed arguments into a kind string and a
 * JSON object written key by key. Several builders share one kind and differ only in their keys.
 * Six produce "hook_action" and are told apart by their "hook" and "action" values. llm_response
 * and llm_failure both produce "llm_response", tool_round_complete and discipline_retry both
 * produce "stage_complete", and the two budget builders produce "budget_exhausted". Optional
 * inputs go through or_null, so their keys appear even when the value is absent.
 */
#include "turn_events.h"

#include <utility>

namespace ostine::agent::events {
namespace {

// Moves the held value into a Json, or gives JSON null when empty, so the caller's key is written
// either way: an absent reason yields "reason": null rather than a missing key.
template <typename T>
Json or_null(std::optional<T> value) {
  return value ? Json(std::move(*value)) : Json(nullptr);
}

// Starts every hook_action-kind object with "hook" then "action", before the caller adds its own
// keys.
Json hook_data(std::string_view hook, std::string_view action) {
  Json data = Json::object();
  data["hook"] = hook;
  data["action"] = action;
  return data;
}

// A one-key object, used by the two delta events under the key "delta".
Json single(std::string_view key, std::string value) {
  Json data = Json::object();
  data[key] = std::move(value);
  return data;
}

}  // namespace

LoopEvent stage_start(std::string_view model) {
  Json data = Json::object();
  data["model"] = model;
  // The engine is the fixed text "native" for every event this builder makes.
  data["engine"] = "native";
  return LoopEvent("stage_start", std::move(data));
}

LoopEvent steer(std::string content, std::uint32_t round) {
  Json data = Json::object();
  data["content"] = std::move(content);
  data["round"] = round;
  return LoopEvent("steer", std::move(data));
}

LoopEvent hook_action(std::string_view hook, std::string_view action, std::optional<std::string> reason,
                      std::uint32_t round) {
  Json data = hook_data(hook, action);
  data["reason"] = or_null(std::move(reason));
  data["round"] = round;
  return LoopEvent("hook_action", std::move(data));
}

// The hook is fixed to "pre_step", and either token count becomes null when the rewrite did not
// report it.
LoopEvent hook_rewrite(std::string_view action, std::optional<std::string> reason, std::uint32_t round,
                       std::optional<std::int64_t> pre_tokens, std::optional<std::int64_t> post_tokens) {
  Json data = hook_data("pre_step", action);
  data["reason"] = or_null(std::move(reason));
  data["round"] = round;
  data["pre_tokens"] = or_null(pre_tokens);
  data["post_tokens"] = or_null(post_tokens);
  return LoopEvent("hook_action", std::move(data));
}

// Unlike hook_action, the reason here is required and always a string, while value and probability
// may be null.
LoopEvent hook_note(std::string_view action, std::string reason, std::optional<std::string> value,
                    std::optional<double> probability, std::uint32_t round) {
  Json data = hook_data("pre_step", action);
  data["reason"] = std::move(reason);
  data["value"] = or_null(std::move(value));
  data["probability"] = or_null(probability);
  data["round"] = round;
  return LoopEvent("hook_action", std::move(data));
}

LoopEvent hook_tool_choice(std::string value, bool honored, std::uint32_t round) {
  Json data = hook_data("pre_step", "tool_choice");
  data["value"] = std::move(value);
  data["honored"] = honored;
  data["round"] = round;
  return LoopEvent("hook_action", std::move(data));
}

LoopEvent hook_idle_cut(std::string trigger, std::uint64_t chars, std::uint64_t stale_chars,
                        std::uint32_t round) {
  Json data = hook_data("stream", "idle_stream_cut");
  data["trigger"] = std::move(trigger);
  data["chars"] = chars;
  data["staleChars"] = stale_chars;
  data["round"] = round;
  return LoopEvent("hook_action", std::move(data));
}

LoopEvent hook_retry(std::string reason, std::uint64_t delay_ms, bool compacted, std::uint32_t round) {
  Json data = hook_data("on_request_error", "retry");
  data["reason"] = std::move(reason);
  data["delayMs"] = delay_ms;
  data["compacted"] = compacted;
  data["round"] = round;
  return LoopEvent("hook_action", std::move(data));
}

LoopEvent soft_timeout(std::uint32_t round, std::uint64_t elapsed_ms,
                       std::optional<std::uint64_t> soft_timeout_ms) {
  Json data = Json::object();
  data["round"] = round;
  data["elapsedMs"] = elapsed_ms;
  // Null when no soft limit was passed; for example, soft_timeout(4, 90000, nullopt) gives
  // softTimeoutMs null.
  data["softTimeoutMs"] = or_null(soft_timeout_ms);
  return LoopEvent("soft_timeout", std::move(data));
}

// Shares the kind "budget_exhausted" with tokens_exhausted, and "budget" tells them apart; this
// one carries the round limit under "rounds".
LoopEvent rounds_exhausted(std::uint32_t max_rounds) {
  Json data = Json::object();
  data["budget"] = "rounds";
  data["rounds"] = max_rounds;
  return LoopEvent("budget_exhausted", std::move(data));
}

// The token budget carries the count used under "used", not a limit.
LoopEvent tokens_exhausted(std::int64_t used) {
  Json data = Json::object();
  data["budget"] = "tokens";
  data["used"] = used;
  return LoopEvent("budget_exhausted", std::move(data));
}

LoopEvent content_delta(std::string delta) { return LoopEvent("content_delta", single("delta", std::move(delta))); }

LoopEvent reasoning_delta(std::string delta) {
  return LoopEvent("reasoning_delta", single("delta", std::move(delta)));
}

LoopEvent llm_request(std::uint32_t round, std::uint32_t attempt) {
  Json data = Json::object();
  data["round"] = round;
  data["attempt"] = attempt;
  return LoopEvent("llm_request", std::move(data));
}

LoopEvent llm_response(std::uint32_t round, std::uint32_t attempt, std::uint64_t duration_ms,
                       std::int64_t prompt_tokens, std::int64_t cached_prompt_tokens, bool cancelled) {
  Json data = Json::object();
  data["round"] = round;
  data["attempt"] = attempt;
  data["durationMs"] = duration_ms;
  data["promptTokens"] = prompt_tokens;
  data["cachedPromptTokens"] = cached_prompt_tokens;
  data["cancelled"] = cancelled;
  return LoopEvent("llm_response", std::move(data));
}

// Written under the same kind as a finished response. A failure is told apart by its "error" and
// "errorKind" keys, and it has no token or cancelled keys.
LoopEvent llm_failure(std::uint32_t round, std::uint32_t attempt, std::uint64_t duration_ms,
                      std::string error, std::string_view error_kind) {
  Json data = Json::object();
  data["round"] = round;
  data["attempt"] = attempt;
  data["durationMs"] = duration_ms;
  data["error"] = std::move(error);
  data["errorKind"] = error_kind;
  return LoopEvent("llm_response", std::move(data));
}

LoopEvent stream_restart(std::uint32_t round, std::uint32_t attempt) {
  Json data = Json::object();
  // The reason is always the fixed text "retry".
  data["reason"] = "retry";
  data["round"] = round;
  data["attempt"] = attempt;
  return LoopEvent("stream_restart", std::move(data));
}

// Reported under the kind "error" with phase "llm_stream". The error kind is turned into text, and
// provider, status code, retry delay and proxy become null when the error lacks them.
LoopEvent stream_error(const LLMError& error, std::uint32_t round, std::uint32_t attempts) {
  Json data = Json::object();
  data["message"] = error.message;
  data["round"] = round;
  data["phase"] = "llm_stream";
  data["kind"] = llm_error_kind_text(error.kind);
  data["provider"] = or_null(error.provider);
  data["statusCode"] = or_null(error.status_code);
  data["retryAfterMs"] = or_null(error.retry_after_ms);
  data["proxy"] = or_null(error.proxy);
  data["attempts"] = attempts;
  return LoopEvent("error", std::move(data));
}

LoopEvent tool_call_start(const ToolCall& call, std::uint32_t round) {
  Json data = Json::object();
  data["id"] = call.id;
  data["name"] = call.name;
  data["round"] = round;
  data["arguments"] = call.arguments;
  return LoopEvent("tool_call_start", std::move(data));
}

LoopEvent tool_call_result(const ToolCall& call, const ToolResult& result, std::string_view content,
                           std::uint64_t duration_ms, ResultReport report) {
  Json data = Json::object();
  data["id"] = call.id;
  data["name"] = call.name;
  data["success"] = result.success;
  data["durationMs"] = duration_ms;
  // There are three report shapes. With 500 characters of content, Preview gives the first 300
  // plus "…" under resultPreview, and PreviewAndContent also adds all 500 under "result".
  // WholeAsPreview puts all 500 under resultPreview with no ellipsis. Content of 300 characters or
  // fewer previews unchanged.
  if (report == ResultReport::WholeAsPreview) {
    data["resultPreview"] = content;
  } else {
    data["resultPreview"] = preview_text(content, 300);
    if (report == ResultReport::PreviewAndContent) data["result"] = content;
  }
  // Copied whenever present, even when empty, unlike result_content, which drops an empty error.
  if (result.error) data["error"] = *result.error;
  // Only object data is inspected, and only "_sandbox" and "_approval" are lifted, each only when
  // it is itself an object. The rest of the data stays out of the event.
  if (result.data && result.data->is_object()) {
    auto sandbox = result.data->find("_sandbox");
    if (sandbox != result.data->end() && sandbox->is_object()) data["sandbox"] = *sandbox;
    auto approval = result.data->find("_approval");
    if (approval != result.data->end() && approval->is_object()) data["approval"] = *approval;
  }
  return LoopEvent("tool_call_result", std::move(data));
}

LoopEvent tool_error(const ToolCall& call, std::string_view error) {
  Json data = Json::object();
  data["id"] = call.id;
  data["name"] = call.name;
  data["error"] = error;
  return LoopEvent("tool_error", std::move(data));
}

// Uses the kind "stage_complete"; the token figures are the context's last-request values, not the
// turn's accumulated ones.
LoopEvent tool_round_complete(std::uint32_t round, std::uint64_t tool_call_count, const LoopContext& context,
                              std::uint64_t elapsed_ms) {
  Json data = Json::object();
  data["round"] = round;
  data["toolCallCount"] = tool_call_count;
  data["consecutiveToolErrors"] = context.consecutive_tool_errors;
  data["promptTokens"] = context.last_prompt_tokens;
  data["cachedPromptTokens"] = context.last_cached_prompt_tokens;
  data["cacheCreationTokens"] = context.last_cache_creation_tokens;
  data["elapsedMs"] = elapsed_ms;
  return LoopEvent("stage_complete", std::move(data));
}

// Also uses the kind "stage_complete", marked by disciplineRetry true and carrying no tool or
// token counts.
LoopEvent discipline_retry(std::uint32_t round, std::string reason, std::uint64_t elapsed_ms) {
  Json data = Json::object();
  data["round"] = round;
  data["disciplineRetry"] = true;
  data["reason"] = std::move(reason);
  data["elapsedMs"] = elapsed_ms;
  return LoopEvent("stage_complete", std::move(data));
}

}  // namespace ostine::agent::events
