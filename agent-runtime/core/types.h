// Value records of one agent turn: messages, tool calls, tool results, usage, stream
// chunks, loop counters and events. Plain values: copied where two owners need them,
// moved otherwise. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json_py.h"

namespace ostine::agent {

/// A piece of text in a message body.
struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};

/// An image in a message body: Base64 data (standard alphabet) and its media type.
struct ImagePart {
  std::string source;
  std::string media_type = "image/png";
  bool operator==(const ImagePart&) const = default;
};

using ContentPart = std::variant<TextPart, ImagePart>;

/// One tool call requested by the model. `arguments` is kept verbatim, never validated.
struct ToolCall {
  std::string id;
  std::string name;
  Json arguments = Json::object();
  bool operator==(const ToolCall&) const = default;
};

/// The outcome of one tool call, whether it ran, failed, timed out or was skipped.
struct ToolResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<Json> data;
  std::optional<std::string> message;
  bool terminal = false;
  bool needs_followup = false;

  /// The tool message text the model reads: Python-style JSON of `success`, then
  /// `error` (when not empty), `data` (when present), `message` (when not empty).
  std::string result_content() const;

  bool operator==(const ToolResult&) const = default;
};

/// One message of the transcript. Fields are in the order of the wire form.
struct LLMMessage {
  std::string role;
  std::vector<ContentPart> content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> reasoning;
  std::optional<Json> reasoning_details;

  /// A message with exactly one text part (also when `text` is empty).
  static LLMMessage text(std::string role, std::string text);
  /// The tool message that answers `call` with `result` (role "tool").
  static LLMMessage tool(const ToolCall& call, const ToolResult& result);
  /// The same, with the result's content already written (`result_content`).
  static LLMMessage tool(const ToolCall& call, std::string content);

  bool operator==(const LLMMessage&) const = default;
};

/// Token counts of one request as the provider reported them (may be negative).
struct TokenUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t cached_prompt_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

/// One item of a streamed reply; any combination of fields may be present.
/// A `tool_call_delta` is one whole call, appended as it comes, never merged.
struct LLMStreamChunk {
  std::optional<std::string> content_delta;
  std::optional<std::string> reasoning_delta;
  std::optional<ToolCall> tool_call_delta;
  std::optional<Json> reasoning_details;
  std::optional<std::string> finish_reason;
  std::optional<TokenUsage> usage;
  bool operator==(const LLMStreamChunk&) const = default;
};

/// Per-turn counters shown to the context observer and used by `completion` events.
struct LoopContext {
  std::uint32_t tool_calls_used = 0;
  std::uint32_t tool_successes = 0;
  std::uint32_t consecutive_tool_errors = 0;
  std::int64_t last_prompt_tokens = 0;
  std::uint64_t last_prompt_transcript_len = 0;
  std::int64_t last_cached_prompt_tokens = 0;
  std::int64_t last_cache_creation_tokens = 0;
  std::int64_t accumulated_prompt_tokens = 0;
  std::int64_t accumulated_completion_tokens = 0;
  std::uint64_t reasoning_since_progress = 0;
  bool operator==(const LoopContext&) const = default;
};

/// One report of a step of the turn: a kind and a JSON object whose keys are in a
/// fixed order per kind.
struct LoopEvent {
  std::string kind;
  Json data = Json::object();

  LoopEvent() = default;
  LoopEvent(std::string_view kind, Json data);
};

/// The `completion` event: the record that closes a tool round ("executing") or a turn.
LoopEvent completion_event(std::uint32_t round, std::string_view finish_reason,
                           std::string_view text, double confidence,
                           const std::vector<ToolCall>& tool_calls,
                           std::uint32_t tool_error_count, std::string_view status,
                           std::string_view reason, const LoopContext& context);

// Text measures shared by the loop and the bridge.

/// Number of Unicode scalar values in UTF-8 `text` (bytes that start a character).
std::uint64_t count_chars(std::string_view text);

/// True when `text` is empty after removing leading and trailing Unicode white space.
bool is_blank(std::string_view text);

/// The first `max_chars` characters of `text`, followed by "…" when anything was cut.
std::string preview_text(std::string_view text, std::uint64_t max_chars);

}  // namespace ostine::agent
