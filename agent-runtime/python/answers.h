#pragma once
// What the bridge sends to each Python callback and how it reads the answers.
//
// Pure functions over texts and records, kept apart from the interpreter so
// that every mapping of an answer (including the error object that stands for
// a raised exception and the empty text that stands for a non-str answer) can
// be checked without Python.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine.h"
#include "wire.h"

namespace ostine::bridge {

// ---- request texts ----

/// Writes the `stream_llm` request into `out` (replacing its content; the
/// caller may keep one buffer so its capacity is reused).
void write_stream_request(std::string& out, const std::vector<agent::LLMMessage>& transcript,
                          const agent::StreamOptions& options);
[[nodiscard]] std::string stream_request_text(const std::vector<agent::LLMMessage>& transcript,
                                              const agent::StreamOptions& options);
[[nodiscard]] std::string request_error_request_text(const agent::LLMError& error,
                                                     const std::vector<agent::LLMMessage>& transcript,
                                                     std::uint32_t round_index);
[[nodiscard]] std::string post_tool_result_request_text(const agent::ToolCall& call,
                                                        const agent::ToolResult& result);
[[nodiscard]] std::string before_completion_request_text(const agent::CompletionDraft& draft);
[[nodiscard]] std::string poll_request_text(bool drain);
[[nodiscard]] std::string context_text(const agent::LoopContext& context, std::uint32_t round_index);
[[nodiscard]] std::string event_data_text(const agent::LoopEvent& event);

// ---- answer readers ----

/// Reads an `LLMError` from an error answer or frame: `error_kind` (else
/// `kind`), `error`, `status_code`, `provider`, `retry_after_ms`, `proxy`.
[[nodiscard]] agent::LLMError callback_llm_error(const Json& answer, std::string_view default_message);

/// The stream id of a `stream_llm` hand-shake, or the failure of the request.
using StreamStartAnswer = std::variant<std::string, agent::LLMError>;
[[nodiscard]] StreamStartAnswer read_stream_start(std::string_view provider, std::string_view answer);

/// One `next_stream_chunk` frame as a stream item.
[[nodiscard]] agent::StreamItem read_stream_frame(std::string_view provider, std::string_view answer);

[[nodiscard]] agent::ToolExecOutcome read_exec_answer(std::string_view answer);
[[nodiscard]] agent::RequestErrorDecision read_request_error_answer(std::string_view answer,
                                                                   const agent::LLMError& failed);
[[nodiscard]] agent::ToolResult read_post_tool_answer(std::string_view answer, agent::ToolResult given);
[[nodiscard]] agent::HookAction read_before_completion_answer(std::string_view answer);
[[nodiscard]] agent::PreStepOutcome read_pre_step_answer(std::string_view answer);
[[nodiscard]] agent::RoundControl read_poll_answer(std::string_view answer);

} // namespace ostine::bridge
