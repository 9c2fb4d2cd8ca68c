#pragma once
// The JSON wire form of the turn's records.
//
// Writers are exact: every record is written with the same keys in the same
// order, and an optional field without a value is written as null. They write
// compact text straight from the records (no document tree), because the whole
// transcript is written before every model request.
//
// Readers are lenient: a missing key or a value of the wrong kind takes its
// default, unknown keys are ignored, and only structural faults are reported,
// each with a fixed text. A reader returns the whole record or the fault text.
#include <charconv>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.h"

namespace ostine::bridge {

using agent::Json;

// Writers: append compact JSON text to `out`.
void write_message(std::string& out, const agent::LLMMessage& message);
void write_messages(std::string& out, const std::vector<agent::LLMMessage>& messages);
void write_tool_call(std::string& out, const agent::ToolCall& call);
void write_tool_result(std::string& out, const agent::ToolResult& result);
void write_usage(std::string& out, const agent::TokenUsage& usage);

[[nodiscard]] std::string messages_text(const std::vector<agent::LLMMessage>& messages);
[[nodiscard]] std::string tool_call_text(const agent::ToolCall& call);

template <typename T>
using ReadResult = std::expected<T, std::string>;

// Readers.
[[nodiscard]] ReadResult<agent::LLMMessage> message_from_value(const Json& value);
[[nodiscard]] ReadResult<std::vector<agent::LLMMessage>> messages_from_value(const Json& value);
[[nodiscard]] ReadResult<agent::ContentPart> part_from_value(const Json& value);
[[nodiscard]] ReadResult<agent::ToolCall> tool_call_from_value(const Json& value);
[[nodiscard]] ReadResult<agent::ToolResult> tool_result_from_value(const Json& value);
[[nodiscard]] ReadResult<agent::LLMStreamChunk> chunk_from_value(const Json& value);
[[nodiscard]] ReadResult<std::vector<agent::LLMStreamChunk>> chunks_from_value(const Json& value);

/// The module's one JSON string escaper.
using agent::append_json_string;

/// Appends the decimal text of an integer.
template <std::integral T>
void append_integer(std::string& out, T value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

/// Appends the value, or null when there is none (the exact writers' rule for
/// an optional field).
void append_or_null(std::string& out, const std::optional<std::string>& text);
void append_or_null(std::string& out, const std::optional<Json>& value);
template <std::integral T>
void append_or_null(std::string& out, const std::optional<T>& value) {
  if (value) {
    append_integer(out, *value);
  } else {
    out.append("null");
  }
}

// Integer readers shared with the callback answers. Each looks only at
// numbers written as integers; a double never gives an integer.

/// An integer that fits in signed 64 bits.
[[nodiscard]] std::optional<std::int64_t> json_i64(const Json& value);
/// A non-negative integer (0 to 2^64-1).
[[nodiscard]] std::optional<std::uint64_t> json_u64(const Json& value);
/// The member `key` of an object, or null when absent or `value` is no object.
[[nodiscard]] const Json& member(const Json& value, std::string_view key);
/// Whether `value` is an object that has the member `key` (whatever it holds).
[[nodiscard]] bool has_member(const Json& value, std::string_view key);
/// The member as a string, when it is one.
[[nodiscard]] std::optional<std::string> member_string(const Json& value, std::string_view key);

} // namespace ostine::bridge
