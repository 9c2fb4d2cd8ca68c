/*
 * Implements the record helpers: the text a tool result shows the model, constructors for text and
 * tool messages, the completion event, and UTF-8 measures. The measures find characters by their
 * lead bytes and accept malformed input without failing.
 */
#include "types.h"

#include "saturating.h"

namespace ostine::agent {

std::string ToolResult::result_content() const {
  Json summary = Json::object();
  summary["success"] = success;
  // An empty error or message is left out, while data is written whenever present: success false
  // with error "" and message "x" gives only success and message.
  if (error && !error->empty()) summary["error"] = *error;
  if (data) summary["data"] = *data;
  if (message && !message->empty()) summary["message"] = *message;
  return to_python_json(summary);
}

LLMMessage LLMMessage::text(std::string role, std::string text) {
  LLMMessage message;
  message.role = std::move(role);
  message.content.emplace_back(TextPart{std::move(text)});
  return message;
}

LLMMessage LLMMessage::tool(const ToolCall& call, const ToolResult& result) {
  return tool(call, result.result_content());
}

LLMMessage LLMMessage::tool(const ToolCall& call, std::string content) {
  // Built through text, so the tool message has exactly one text part, role "tool", and the call's
  // name and id.
  LLMMessage message = text("tool", std::move(content));
  message.name = call.name;
  message.tool_call_id = call.id;
  return message;
}

LoopEvent::LoopEvent(std::string_view kind_text, Json event_data)
    : kind(kind_text), data(std::move(event_data)) {}

LoopEvent completion_event(std::uint32_t round, std::string_view finish_reason,
                           std::string_view text, double confidence,
                           const std::vector<ToolCall>& tool_calls,
                           std::uint32_t tool_error_count, std::string_view status,
                           std::string_view reason, const LoopContext& context) {
  Json data = Json::object();
  data["round"] = round;
  // Round 3 gives "round_3"; textLength counts characters, not bytes.
  data["traceStepId"] = "round_" + std::to_string(round);
  data["finishReason"] = finish_reason;
  data["textLength"] = count_chars(text);
  Json names = Json::array();
  for (const ToolCall& call : tool_calls) names.push_back(call.name);
  data["toolCalls"] = std::move(names);
  data["toolCallCount"] = static_cast<std::uint64_t>(tool_calls.size());
  data["toolErrorCount"] = tool_error_count;
  data["status"] = status;
  data["reason"] = reason;
  data["confidence"] = confidence;
  Json usage = Json::object();
  usage["promptTokens"] = context.accumulated_prompt_tokens;
  usage["completionTokens"] = context.accumulated_completion_tokens;
  // Provider figures are untrusted: the sum saturates like the turn's own counters, so
  // the event agrees with the usage the turn hands back.
  usage["totalTokens"] =
      saturating_add(context.accumulated_prompt_tokens, context.accumulated_completion_tokens);
  // The cached count is from the last request, not accumulated like the other two figures.
  usage["cachedPromptTokens"] = context.last_cached_prompt_tokens;
  data["usage"] = std::move(usage);
  return LoopEvent("completion", std::move(data));
}

// Counts every byte that is not a continuation byte (10xxxxxx): "héllo" is 6 bytes and counts 5. A
// stray continuation byte is not counted.
std::uint64_t count_chars(std::string_view text) {
  std::uint64_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 character at `pos`; malformed bytes decode as themselves (never space).
char32_t decode_at(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos++]);
  // The lead byte sets how many continuation bytes follow (3 from 0xF0, 2 from 0xE0, 1 from 0xC0,
  // otherwise none), and only its payload bits are kept.
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  char32_t c = extra == 3 ? (b0 & 0x07) : extra == 2 ? (b0 & 0x0F) : extra == 1 ? (b0 & 0x1F) : b0;
  while (extra-- > 0 && pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    // A missing continuation byte gives U+FFFD and is left unread, so the next call starts at it.
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
    ++pos;
  }
  return c;
}

}  // namespace

// Decodes one character at a time and stops at the first non-space, so empty text counts as blank.
bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!is_unicode_space(decode_at(text, pos))) return false;
  return true;
}

std::string preview_text(std::string_view text, std::uint64_t max_chars) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cuts only at a lead byte, so a multi-byte character is never split. With max 3, "abcd" gives
    // "abc…" while "abc" stays whole, and max 0 with any text gives "…".
    if (seen == max_chars) return std::string(text.substr(0, i)) + "\u2026";
    ++seen;
  }
  return std::string(text);
}

}  // namespace ostine::agent
