/*
 * Builds the JSON request text handed to each Python callback and reads the callback's answer text
 * back into engine records. The request writers append their fields in a fixed order with the wire
 * helpers. The readers parse the answer and look up members leniently, so a missing or mistyped
 * key falls back to a default. Provider and tool answers that fail to parse become errors. Hook
 * and poll answers that fail to parse read as null, so every default applies. An answer whose "ok"
 * is false (the shape of an error object) is read as a failure wherever a reader checks "ok".
 */
#include "answers.h"


#include "json_reader.h"

namespace ostine::bridge {

using agent::LLMError;
using agent::LLMErrorKind;
using agent::LLMMessage;

namespace {

void append_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

// Hook answers that are not valid JSON read as null: every key counts as absent.
Json parse_or_null(std::string_view answer) {
  auto parsed = parse_json(answer);
  return parsed ? std::move(*parsed) : Json();
}

// Only a JSON boolean true counts; the string "true" or the number 1 reads as not true.
bool member_is_true(const Json& value, std::string_view key) {
  const Json& m = member(value, key);
  return m.is_boolean() && m.get<bool>();
}

// An absent or non-boolean key is not false, so an answer that has no "ok" at all is read as a
// success.
bool member_is_false(const Json& value, std::string_view key) {
  const Json& m = member(value, key);
  return m.is_boolean() && !m.get<bool>();
}

// Only a JSON string can match; a number or a boolean with the same spelling never does.
bool member_equals(const Json& value, std::string_view key, std::string_view text) {
  const Json& m = member(value, key);
  return m.is_string() && m.get_ref<const std::string&>() == text;
}

// A list of messages from a hook answer: present only when every element is a
// valid message; anything else is dropped silently.
std::optional<std::vector<LLMMessage>> message_list(const Json& value) {
  // A non-array, including the null an absent key gives, yields no list, and so does an array with
  // even one malformed message.
  if (!value.is_array()) return std::nullopt;
  auto read = messages_from_value(value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Faults the bridge detects itself carry kind Unknown and no status code, provider or retry hint.
LLMError provider_fault(std::string message) {
  LLMError error;
  error.kind = LLMErrorKind::Unknown;
  error.message = std::move(message);
  return error;
}

// How the unknown-frame message names the kind: Some("text") or None.
std::string quoted_kind(const Json& kind) {
  // An absent kind is not a string either, so it too is named None.
  if (!kind.is_string()) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : kind.get_ref<const std::string&>()) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out.append("\\u{");
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.append("\")");
  return out;
}

} // namespace

// ---- request texts ----

std::string stream_request_text(const std::vector<LLMMessage>& transcript, const agent::StreamOptions& options) {
  std::string out;
  write_stream_request(out, transcript, options);
  return out;
}

void write_stream_request(std::string& out, const std::vector<LLMMessage>& transcript,
                          const agent::StreamOptions& options) {
  // assign replaces whatever the reused buffer held while keeping its capacity.
  out.assign(R"({"messages":)");
  write_messages(out, transcript);
  out.append(R"(,"tools_enabled":)");
  // Only whether any tools are offered is sent; the tool definitions themselves are not part of
  // the request.
  append_bool(out, !options.tools.empty());
  out.append(R"(,"tool_choice":)");
  append_or_null(out, options.tool_choice);
  out.push_back('}');
}

std::string request_error_request_text(const LLMError& error, const std::vector<LLMMessage>& transcript,
                                       std::uint32_t round_index) {
  std::string out = R"({"error":{"message":)";
  append_json_string(out, error.message);
  out.append(R"(,"kind":)");
  append_json_string(out, agent::llm_error_kind_text(error.kind));
  out.append(R"(,"status_code":)");
  append_or_null(out, error.status_code);
  out.append(R"(,"provider":)");
  append_or_null(out, error.provider);
  out.append(R"(,"retry_after_ms":)");
  append_or_null(out, error.retry_after_ms);
  out.append(R"(,"proxy":)");
  append_or_null(out, error.proxy);
  out.append(R"(},"transcript":)");
  write_messages(out, transcript);
  out.append(R"(,"round_index":)");
  append_integer(out, round_index);
  out.push_back('}');
  return out;
}

std::string post_tool_result_request_text(const agent::ToolCall& call, const agent::ToolResult& result) {
  std::string out = R"({"result":)";
  write_tool_result(out, result);
  out.append(R"(,"call":)");
  write_tool_call(out, call);
  out.push_back('}');
  return out;
}

std::string before_completion_request_text(const agent::CompletionDraft& draft) {
  std::string out = R"({"status":)";
  append_json_string(out, draft.status);
  out.append(R"(,"reason":)");
  append_json_string(out, draft.reason);
  out.append(R"(,"content":)");
  append_json_string(out, draft.content);
  out.append(R"(,"round_index":)");
  append_integer(out, draft.round_index);
  out.append(R"(,"had_tool_calls":)");
  append_bool(out, draft.had_tool_calls);
  out.append(R"(,"tool_calls_used":)");
  append_integer(out, draft.tool_calls_used);
  out.append(R"(,"tool_successes":)");
  append_integer(out, draft.tool_successes);
  out.push_back('}');
  return out;
}

std::string poll_request_text(bool drain) { return drain ? R"({"drain":true})" : R"({"drain":false})"; }

std::string context_text(const agent::LoopContext& c, std::uint32_t round_index) {
  std::string out = R"({"round_index":)";
  append_integer(out, round_index);
  // The value is taken by auto so each counter reaches append_integer with its own integer type.
  auto field = [&](const char* key, auto value) {
    out.append(",\"");
    out.append(key);
    out.append("\":");
    append_integer(out, value);
  };
  // The keys appear in exactly the order of these calls, after round_index.
  field("tool_calls_used", c.tool_calls_used);
  field("tool_successes", c.tool_successes);
  field("consecutive_tool_errors", c.consecutive_tool_errors);
  field("last_prompt_tokens", c.last_prompt_tokens);
  field("last_prompt_transcript_len", c.last_prompt_transcript_len);
  field("last_cached_prompt_tokens", c.last_cached_prompt_tokens);
  field("last_cache_creation_tokens", c.last_cache_creation_tokens);
  field("accumulated_prompt_tokens", c.accumulated_prompt_tokens);
  field("accumulated_completion_tokens", c.accumulated_completion_tokens);
  field("reasoning_since_progress", c.reasoning_since_progress);
  out.push_back('}');
  return out;
}

std::string event_data_text(const agent::LoopEvent& event) {
  std::string out;
  agent::append_json(out, event.data, agent::JsonStyle::Compact);
  return out;
}

// ---- answer readers ----

LLMError callback_llm_error(const Json& answer, std::string_view default_message) {
  LLMError error;
  // The first key of the pair that is present at all is the only one read.
  const Json& kind = has_member(answer, "error_kind") ? member(answer, "error_kind") : member(answer, "kind");
  // For {"error_kind": null, "kind": "timeout"} the key error_kind is present, so the null is read
  // and the kind stays Unknown.
  error.kind = LLMErrorKind::Unknown;
  if (kind.is_string()) {
    const auto& text = kind.get_ref<const std::string&>();
    // "unknown" itself is no failure kind that an answer can name; it is the fallback.
    if (text != "unknown") error.kind = agent::llm_error_kind_from_text(text);
  }
  error.message = member_string(answer, "error").value_or(std::string(default_message));
  // A status that does not fit in 16 bits, such as 70000, is dropped and status_code is left unset
  // rather than truncated.
  if (auto status = json_u64(member(answer, "status_code")); status && *status < 65536) {
    error.status_code = static_cast<std::uint16_t>(*status);
  }
  error.provider = member_string(answer, "provider");
  error.retry_after_ms = json_u64(member(answer, "retry_after_ms"));
  error.proxy = member_string(answer, "proxy");
  return error;
}

StreamStartAnswer read_stream_start(std::string_view provider, std::string_view answer) {
  auto parsed = parse_json(answer);
  if (!parsed) {
    return provider_fault(std::string(provider) + ": invalid callback response: " + parsed.error().to_string());
  }
  const Json& value = *parsed;
  // A failed request wins over a stream id, so {"ok": false, "stream_id": "s1"} still yields an
  // error.
  if (member_is_false(value, "ok")) return callback_llm_error(value, "provider callback failed");
  if (auto id = member_string(value, "stream_id")) return std::move(*id);
  // {"ok": true} with no string stream_id ends here as a provider fault.
  return provider_fault(std::string(provider) + ": callback omitted stream_id");
}

agent::StreamItem read_stream_frame(std::string_view provider, std::string_view answer) {
  auto parsed = parse_json(answer);
  if (!parsed) {
    return provider_fault(std::string(provider) + ": invalid stream frame: " + parsed.error().to_string());
  }
  const Json& frame = *parsed;
  const Json& kind = member(frame, "kind");
  if (kind.is_string()) {
    const auto& text = kind.get_ref<const std::string&>();
    if (text == "chunk") {
      // A frame carries exactly one chunk, read as a one-element chunk list.
      Json list = Json::array({member(frame, "chunk")});
      auto chunks = chunks_from_value(list);
      if (!chunks) return provider_fault(std::string(provider) + ": invalid callback chunk: " + chunks.error());
      return std::move(chunks->front());
    }
    if (text == "done") return agent::StreamEnd{};
    if (text == "error") return callback_llm_error(frame, "provider stream failed");
  }
  // For example {"kind": "ping"} gives "<provider>: unknown stream frame Some(\"ping\")", and a
  // frame with no kind ends in None.
  return provider_fault(std::string(provider) + ": unknown stream frame " + quoted_kind(kind));
}

agent::ToolExecOutcome read_exec_answer(std::string_view answer) {
  auto parsed = parse_json(answer);
  // The empty text that stands for a non-str answer fails to parse and ends here as a tool error.
  if (!parsed) return agent::ToolExecError{parsed.error().to_string()};
  const Json& value = *parsed;
  if (member_is_false(value, "ok")) {
    return agent::ToolExecError{member_string(value, "error").value_or("tool executor failed")};
  }
  // A "result" key that is present, even as null, is the only candidate; without that key the
  // whole answer is read as the result.
  const Json& candidate = has_member(value, "result") ? member(value, "result") : value;
  auto result = tool_result_from_value(candidate);
  if (!result) return agent::ToolExecError{std::move(result.error())};
  return std::move(*result);
}

agent::RequestErrorDecision read_request_error_answer(std::string_view answer, const LLMError& failed) {
  Json value = parse_or_null(answer);
  // Only kind "retry" retries. Any other kind, or an unreadable answer, gives up with the answer's
  // reason or else the failed error's own message.
  if (member_equals(value, "kind", "retry")) {
    agent::RetryRequest retry;
    // A retry without a valid delay_ms retries at once (0 ms), and "rewrite" is kept only when it
    // is a fully valid message list.
    retry.delay_ms = json_u64(member(value, "delay_ms")).value_or(0);
    retry.reason = member_string(value, "reason").value_or("");
    retry.rewrite = message_list(member(value, "rewrite"));
    return retry;
  }
  return agent::GiveUp{member_string(value, "reason").value_or(failed.message)};
}

agent::ToolResult read_post_tool_answer(std::string_view answer, agent::ToolResult given) {
  Json value = parse_or_null(answer);
  const Json& candidate = has_member(value, "result") ? member(value, "result") : value;
  agent::ToolResult kept = std::move(given);
  // A candidate that is not a valid tool result leaves the given result in place, so an invalid
  // answer never loses the tool's output.
  if (auto replaced = tool_result_from_value(candidate)) kept = std::move(*replaced);
  if (member_is_true(value, "madeProgress")) {
    // The progress mark goes into data only when data is absent or an object; data of any other
    // type is left unmarked.
    if (!kept.data) {
      kept.data = Json::object({{"_nativeMadeProgress", true}});
    } else if (kept.data->is_object()) {
      (*kept.data)["_nativeMadeProgress"] = true;
    }
  }
  return kept;
}

agent::HookAction read_before_completion_answer(std::string_view answer) {
  Json value = parse_or_null(answer);
  auto message = member_string(value, "message").value_or("");
  auto reason = member_string(value, "reason").value_or("");
  // Any answer that is neither "retry" nor "narrate", including an unreadable one, lets completion
  // proceed.
  if (member_equals(value, "kind", "retry")) return agent::HookRetry{std::move(message), std::move(reason)};
  if (member_equals(value, "kind", "narrate")) return agent::HookNarrate{std::move(message), std::move(reason)};
  return agent::HookProceed{};
}

agent::PreStepOutcome read_pre_step_answer(std::string_view answer) {
  Json value = parse_or_null(answer);
  // The checks run in order: a failed callback ({"ok": false}) comes first, then a rejection, and
  // only then is the decision read.
  if (member_is_false(value, "ok")) {
    return agent::PreStepFailed{member_string(value, "error").value_or("pre_step callback failed")};
  }
  if (member_equals(value, "kind", "reject")) {
    return agent::PreStepRejected{member_string(value, "reason").value_or("rejected by pre_step hook")};
  }
  agent::PreStepDecision d;
  d.append_reason = member_string(value, "append_reason");
  d.append_action = member_string(value, "append_action");
  if (auto appends = message_list(member(value, "appends"))) {
    for (auto& message : *appends) {
      // Every appended message carries the same append_reason and append_action read just above.
      d.appends.push_back(agent::HookAppend{std::move(message), d.append_reason, d.append_action});
    }
  }
  d.rewrite = message_list(member(value, "rewrite"));
  d.reason = member_string(value, "reason");
  d.action = member_string(value, "action").value_or("append");
  // A count of 2^32 or more is left unset instead of being truncated to 32 bits.
  if (auto count = json_u64(member(value, "appended_count")); count && *count < (1ULL << 32)) {
    d.appended_count = static_cast<std::uint32_t>(*count);
  }
  d.pre_tokens = json_i64(member(value, "pre_tokens"));
  d.post_tokens = json_i64(member(value, "post_tokens"));
  d.tool_choice = member_string(value, "tool_choice");
  if (const Json& honored = member(value, "tool_choice_honored"); honored.is_boolean()) {
    d.tool_choice_honored = honored.get<bool>();
  }
  if (const Json& notes = member(value, "notes"); notes.is_array()) {
    for (const Json& note : notes) {
      auto action = member_string(note, "action");
      // A note without a string action is skipped entirely; the probability is read only when it
      // is a JSON number.
      if (!action) continue;
      agent::DecisionNote n;
      n.action = std::move(*action);
      n.reason = member_string(note, "reason").value_or("");
      n.value = member_string(note, "value");
      if (const Json& p = member(note, "probability"); p.is_number()) n.probability = p.get<double>();
      d.notes.push_back(std::move(n));
    }
  }
  return d;
}

agent::RoundControl read_poll_answer(std::string_view answer) {
  Json value = parse_or_null(answer);
  agent::RoundControl control;
  if (const Json& steers = member(value, "steers"); steers.is_array()) {
    for (const Json& steer : steers) {
      // Steers that are not strings are skipped, so ["go", 3] yields only "go".
      if (steer.is_string()) control.steers.push_back(steer.get<std::string>());
    }
  }
  // Cancel and interrupt are set only by a literal true.
  control.cancel = member_is_true(value, "cancel");
  control.interrupt = member_is_true(value, "interrupt");
  control.compact_now = false; // the bridge never asks the loop to compact
  return control;
}

} // namespace ostine::bridge
