// One builder per event kind of a turn. Each fixes its kind's keys and their order; an
// optional value the kind always carries is written as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "types.h"

namespace ostine::agent::events {

LoopEvent stage_start(std::string_view model);
LoopEvent steer(std::string content, std::uint32_t round);

// `hook_action`, in the shapes the hooks give it.
/// The plain shape: hook, action, reason (null when absent), round.
LoopEvent hook_action(std::string_view hook, std::string_view action,
                      std::optional<std::string> reason, std::uint32_t round);
/// A pre-step rewrite of the transcript.
LoopEvent hook_rewrite(std::string_view action, std::optional<std::string> reason, std::uint32_t round,
                       std::optional<std::int64_t> pre_tokens, std::optional<std::int64_t> post_tokens);
/// A pre-step decision note.
LoopEvent hook_note(std::string_view action, std::string reason, std::optional<std::string> value,
                    std::optional<double> probability, std::uint32_t round);
/// The tool choice a pre-step asked for.
LoopEvent hook_tool_choice(std::string value, bool honored, std::uint32_t round);
/// A reply cut off for running on without a tool call.
LoopEvent hook_idle_cut(std::string trigger, std::uint64_t chars, std::uint64_t stale_chars,
                        std::uint32_t round);
/// A request retried at the request-error hook's word.
LoopEvent hook_retry(std::string reason, std::uint64_t delay_ms, bool compacted, std::uint32_t round);

LoopEvent soft_timeout(std::uint32_t round, std::uint64_t elapsed_ms,
                       std::optional<std::uint64_t> soft_timeout_ms);
LoopEvent rounds_exhausted(std::uint32_t max_rounds);
LoopEvent tokens_exhausted(std::int64_t used);

LoopEvent content_delta(std::string delta);
LoopEvent reasoning_delta(std::string delta);

LoopEvent llm_request(std::uint32_t round, std::uint32_t attempt);
/// The end of a stream that was read to its end (or cut, or cancelled).
LoopEvent llm_response(std::uint32_t round, std::uint32_t attempt, std::uint64_t duration_ms,
                       std::int64_t prompt_tokens, std::int64_t cached_prompt_tokens, bool cancelled);
/// A request or stream that failed.
LoopEvent llm_failure(std::uint32_t round, std::uint32_t attempt, std::uint64_t duration_ms,
                      std::string error, std::string_view error_kind);
LoopEvent stream_restart(std::uint32_t round, std::uint32_t attempt);
/// The model error that ended the turn.
LoopEvent stream_error(const LLMError& error, std::uint32_t round, std::uint32_t attempts);

LoopEvent tool_call_start(const ToolCall& call, std::uint32_t round);
enum class ResultReport {
  Preview,            ///< a preview of the content
  PreviewAndContent,  ///< the preview and the whole content (results are persisted)
  WholeAsPreview,     ///< the whole content under the preview's key (calls settled at a stop)
};
/// `content` is the result's `result_content()`.
LoopEvent tool_call_result(const ToolCall& call, const ToolResult& result, std::string_view content,
                           std::uint64_t duration_ms, ResultReport report);
LoopEvent tool_error(const ToolCall& call, std::string_view error);

/// The end of a tool round that goes on.
LoopEvent tool_round_complete(std::uint32_t round, std::uint64_t tool_call_count, const LoopContext& context,
                              std::uint64_t elapsed_ms);
/// A final answer sent back by the before-completion hook.
LoopEvent discipline_retry(std::uint32_t round, std::string reason, std::uint64_t elapsed_ms);

}  // namespace ostine::agent::events
