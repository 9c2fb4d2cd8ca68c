/*
 * Converts the agent's records (messages and their content parts, tool calls, tool results, stream
 * chunks, token usage) to and from JSON. Writers build compact text by hand, with a fixed key
 * order, and hand string escaping and free-form `Json` values to the agent's helpers. Readers take
 * an already parsed `Json`, find keys with `member` or `has_member`, which give a shared null or
 * false for a missing key, fill defaults for missing or wrongly typed values, and return either
 * the record or a fault text. The order in which each reader checks its keys decides which fault
 * is reported, and `read_list` stops a list at its first bad element.
 */
#include "wire.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace ostine::bridge {

using agent::ContentPart;
using agent::ImagePart;
using agent::LLMMessage;
using agent::LLMStreamChunk;
using agent::TextPart;
using agent::TokenUsage;
using agent::ToolCall;
using agent::ToolResult;

namespace {

// Free-form values (arguments, data, reasoning_details) are embedded compactly, as they are, with
// no whitespace.
void append_value(std::string& out, const Json& value) {
  agent::append_json(out, value, agent::JsonStyle::Compact);
}

// The type key comes first, then the part's own fields, always in the same order.
void write_part(std::string& out, const ContentPart& part) {
  if (const auto* text = std::get_if<TextPart>(&part)) {
    out.append(R"({"type":"text","text":)");
    append_json_string(out, text->text);
  } else {
    const auto& image = std::get<ImagePart>(part);
    out.append(R"({"type":"image","source":)");
    append_json_string(out, image.source);
    out.append(R"(,"media_type":)");
    append_json_string(out, image.media_type);
  }
  out.push_back('}');
}

// One static null lets `member` return a reference for a missing key without creating a temporary;
// it lives until the program ends.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// Any value that is not a string (null, a number, an object) gives no value, and the readers then
// use their defaults.
std::optional<std::string> string_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Reads an array element by element; the first fault ends the read.
template <typename T, typename Reader>
ReadResult<std::vector<T>> read_list(const Json& array, Reader read) {
  // The output is sized from the input array, and on a fault it is discarded, so the caller gets
  // either the full list or the first fault text.
  std::vector<T> out;
  out.reserve(array.size());
  for (const auto& item : array) {
    auto r = read(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Each count goes through `json_i64`, so a missing key, a string, a double such as 12.0, or an
// unsigned value above INT64_MAX all give 0.
TokenUsage usage_from_value(const Json& value) {
  auto count = [&](std::string_view key) { return json_i64(member(value, key)).value_or(0); };
  return TokenUsage{count("prompt_tokens"), count("completion_tokens"), count("total_tokens"),
                    count("cached_prompt_tokens"), count("cache_creation_tokens")};
}

} // namespace

// ---- shared JSON helpers ----

void append_or_null(std::string& out, const std::optional<std::string>& text) {
  // Only a missing value becomes null; an empty string is written as "".
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

void append_or_null(std::string& out, const std::optional<Json>& value) {
  if (value) {
    append_value(out, *value);
  } else {
    out.append("null");
  }
}

// Signed integers are returned directly. Unsigned ones are returned only up to INT64_MAX, so
// 9223372036854775808 gives no value. Doubles and non-numbers always give no value.
std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
  }
  return std::nullopt;
}

// Only the unsigned kind counts; going by the reader's tests, that covers every non-negative
// integer and no negative one.
std::optional<std::uint64_t> json_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Scans the object's entries in order and returns a reference into `value`, which stays valid only
// while `value` lives. Each lookup is a linear scan.
const Json& member(const Json& value, std::string_view key) {
  if (!value.is_object()) return null_json();
  for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
    if (k == key) return v;
  }
  return null_json();
}

// Tells a member that is present but null from one that is missing, which `member` cannot do,
// since it returns null for both.
bool has_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
    if (k == key) return true;
  }
  return false;
}

std::optional<std::string> member_string(const Json& value, std::string_view key) {
  return string_of(member(value, key));
}

// ---- writers ----

void write_tool_call(std::string& out, const ToolCall& call) {
  out.append(R"({"id":)");
  append_json_string(out, call.id);
  out.append(R"(,"name":)");
  append_json_string(out, call.name);
  out.append(R"(,"arguments":)");
  // Arguments are written as any JSON value: a string stays a JSON string and is not parsed.
  append_value(out, call.arguments);
  out.push_back('}');
}

// All seven keys are always written, in this order; content and tool_calls are always arrays, even
// when empty.
void write_message(std::string& out, const LLMMessage& message) {
  out.append(R"({"role":)");
  append_json_string(out, message.role);
  out.append(R"(,"content":[)");
  // A comma goes before every element except the first.
  for (std::size_t i = 0; i < message.content.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_part(out, message.content[i]);
  }
  out.append(R"(],"name":)");
  append_or_null(out, message.name);
  out.append(R"(,"tool_call_id":)");
  append_or_null(out, message.tool_call_id);
  out.append(R"(,"tool_calls":[)");
  for (std::size_t i = 0; i < message.tool_calls.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_tool_call(out, message.tool_calls[i]);
  }
  out.append(R"(],"reasoning":)");
  append_or_null(out, message.reasoning);
  out.append(R"(,"reasoning_details":)");
  append_or_null(out, message.reasoning_details);
  out.push_back('}');
}

void write_messages(std::string& out, const std::vector<LLMMessage>& messages) {
  out.push_back('[');
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_message(out, messages[i]);
  }
  out.push_back(']');
}

void write_tool_result(std::string& out, const ToolResult& result) {
  // Each boolean is written as a literal piece of text, and the last piece also closes the object.
  out.append(result.success ? R"({"success":true,"error":)" : R"({"success":false,"error":)");
  append_or_null(out, result.error);
  out.append(R"(,"data":)");
  append_or_null(out, result.data);
  out.append(R"(,"message":)");
  append_or_null(out, result.message);
  out.append(result.terminal ? R"(,"terminal":true)" : R"(,"terminal":false)");
  out.append(result.needs_followup ? R"(,"needsFollowup":true})" : R"(,"needsFollowup":false})");
}

// All five counts are always written as plain integers; 24 characters of buffer hold the 20
// characters of INT64_MIN.
void write_usage(std::string& out, const TokenUsage& usage) {
  out.append(R"({"prompt_tokens":)");
  append_integer(out, usage.prompt_tokens);
  out.append(R"(,"completion_tokens":)");
  append_integer(out, usage.completion_tokens);
  out.append(R"(,"total_tokens":)");
  append_integer(out, usage.total_tokens);
  out.append(R"(,"cached_prompt_tokens":)");
  append_integer(out, usage.cached_prompt_tokens);
  out.append(R"(,"cache_creation_tokens":)");
  append_integer(out, usage.cache_creation_tokens);
  out.push_back('}');
}

std::string messages_text(const std::vector<LLMMessage>& messages) {
  std::string out;
  write_messages(out, messages);
  return out;
}

std::string tool_call_text(const ToolCall& call) {
  std::string out;
  write_tool_call(out, call);
  return out;
}

// ---- readers ----

ReadResult<ContentPart> part_from_value(const Json& value) {
  // Only the exact lowercase type "image" makes an image part. Anything else, including "IMAGE", a
  // missing type, or {}, becomes a text part. media_type becomes image/png only when it is not a
  // string, so "" is kept.
  if (!value.is_object()) return std::unexpected("content part must be an object");
  const Json& type = member(value, "type");
  if (type.is_string() && type.get_ref<const std::string&>() == "image") {
    ImagePart image;
    image.source = member_string(value, "source").value_or("");
    image.media_type = member_string(value, "media_type").value_or("image/png");
    return ContentPart{std::move(image)};
  }
  return ContentPart{TextPart{member_string(value, "text").value_or("")}};
}

ReadResult<ToolCall> tool_call_from_value(const Json& value) {
  if (!value.is_object()) return std::unexpected("tool call must be an object");
  ToolCall call;
  call.id = member_string(value, "id").value_or("");
  auto name = member_string(value, "name");
  // The name is the only required field of a tool call; a non-string id just becomes "".
  if (!name) return std::unexpected("tool call name required");
  call.name = std::move(*name);
  // `has_member` keeps an explicit null in arguments as null, while a missing key gives an empty
  // object.
  call.arguments = has_member(value, "arguments") ? member(value, "arguments") : Json::object();
  return call;
}

ReadResult<LLMMessage> message_from_value(const Json& value) {
  // Keys are checked in the order role, content, tool_calls, and that order decides which fault a
  // bad message reports.
  if (!value.is_object()) return std::unexpected("message must be an object");
  LLMMessage message;
  auto role = member_string(value, "role");
  if (!role) return std::unexpected("message.role required");
  message.role = std::move(*role);

  const Json& content = member(value, "content");
  // String content becomes one text part and an array is read part by part; any other kind,
  // including null, leaves the content empty.
  if (content.is_string()) {
    message.content.push_back(TextPart{content.get<std::string>()});
  } else if (content.is_array()) {
    auto parts = read_list<ContentPart>(content, part_from_value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    message.content = std::move(*parts);
  }

  const Json& calls = member(value, "tool_calls");
  if (calls.is_array()) {
    auto read = read_list<ToolCall>(calls, tool_call_from_value);
    if (!read) return std::unexpected(std::move(read.error()));
    message.tool_calls = std::move(*read);
  }

  // These keys keep a string, even an empty one; any other kind becomes no value.
  message.name = member_string(value, "name");
  message.tool_call_id = member_string(value, "tool_call_id");
  message.reasoning = member_string(value, "reasoning");
  const Json& details = member(value, "reasoning_details");
  // A null and a missing reasoning_details are the same, and both are written back as null.
  if (!details.is_null()) message.reasoning_details = details;
  return message;
}

ReadResult<std::vector<LLMMessage>> messages_from_value(const Json& value) {
  if (!value.is_array()) return std::unexpected("messages must be an array");
  return read_list<LLMMessage>(value, message_from_value);
}

ReadResult<ToolResult> tool_result_from_value(const Json& value) {
  if (!value.is_object()) return std::unexpected("tool result must be an object");
  ToolResult result;
  const Json& success = member(value, "success");
  // Only a boolean true counts; 1 or "true" read as false.
  result.success = success.is_boolean() && success.get<bool>();
  const Json& terminal = member(value, "terminal");
  result.terminal = terminal.is_boolean() && terminal.get<bool>();
  result.error = member_string(value, "error");
  result.message = member_string(value, "message");
  const Json& data = member(value, "data");
  if (!data.is_null()) result.data = data;
  // The camelCase key alone decides whenever it is present.
  const Json& followup =
      has_member(value, "needsFollowup") ? member(value, "needsFollowup") : member(value, "needs_followup");
  // The same rule holds for the follow-up key that was chosen: anything but a boolean gives false.
  result.needs_followup = followup.is_boolean() && followup.get<bool>();
  return result;
}

ReadResult<LLMStreamChunk> chunk_from_value(const Json& value) {
  if (!value.is_object()) return std::unexpected("chunk must be an object");
  LLMStreamChunk chunk;
  // The tool call delta is read before usage, so its fault is reported first.
  const Json& delta = member(value, "tool_call_delta");
  if (!delta.is_null()) {
    auto call = tool_call_from_value(delta);
    if (!call) return std::unexpected(std::move(call.error()));
    chunk.tool_call_delta = std::move(*call);
  }
  const Json& usage = member(value, "usage");
  // An object gives counts, a null or missing usage leaves none, and any other kind is a fault.
  if (usage.is_object()) {
    chunk.usage = usage_from_value(usage);
  } else if (!usage.is_null()) {
    return std::unexpected("usage must be an object");
  }
  // Each delta keeps its text only when it is a string, so "" stays "" and 5 becomes no value.
  chunk.content_delta = member_string(value, "content_delta");
  chunk.reasoning_delta = member_string(value, "reasoning_delta");
  chunk.finish_reason = member_string(value, "finish_reason");
  const Json& details = member(value, "reasoning_details");
  if (!details.is_null()) chunk.reasoning_details = details;
  return chunk;
}

ReadResult<std::vector<LLMStreamChunk>> chunks_from_value(const Json& value) {
  if (!value.is_array()) return std::unexpected("chunks must be an array");
  return read_list<LLMStreamChunk>(value, chunk_from_value);
}

} // namespace ostine::bridge
