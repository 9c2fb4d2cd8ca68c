// The policy-hooks role of the turn engine and the records that cross it.
// Every hook is a plain call on the turn's thread; the turn waits for its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors.h"
#include "types.h"

namespace ostine::agent {

/// `before_completion` answers.
struct HookProceed {
  bool operator==(const HookProceed&) const = default;
};
struct HookRetry {
  std::string message;
  std::string reason;
  bool operator==(const HookRetry&) const = default;
};
struct HookNarrate {
  std::string message;
  std::string reason;
  bool operator==(const HookNarrate&) const = default;
};
using HookAction = std::variant<HookProceed, HookRetry, HookNarrate>;

/// The would-be end of the turn shown to `before_completion`.
struct CompletionDraft {
  std::string status;
  std::string reason;
  std::string content;
  std::uint32_t round_index = 0;
  bool had_tool_calls = false;
  std::uint32_t tool_calls_used = 0;
  std::uint32_t tool_successes = 0;
  bool operator==(const CompletionDraft&) const = default;
};

/// One message that `pre_step` asks to append.
struct HookAppend {
  LLMMessage message;
  std::optional<std::string> reason;
  std::optional<std::string> action;
  bool operator==(const HookAppend&) const = default;
};

/// One note of a `pre_step` decision, reported as its own `hook_action` event.
struct DecisionNote {
  std::string action;
  std::string reason;
  std::optional<std::string> value;
  std::optional<double> probability;
  bool operator==(const DecisionNote&) const = default;
};

struct PreStepDecision {
  std::vector<HookAppend> appends;
  std::optional<std::vector<LLMMessage>> rewrite;
  std::optional<std::string> reason;
  std::optional<std::string> append_reason;
  std::optional<std::string> append_action;
  std::string action = "append";
  std::uint32_t appended_count = 0;
  std::optional<std::int64_t> pre_tokens;
  std::optional<std::int64_t> post_tokens;
  std::optional<std::string> tool_choice;
  std::optional<bool> tool_choice_honored;
  std::vector<DecisionNote> notes;
  bool operator==(const PreStepDecision&) const = default;
};

/// `pre_step` answers: the hook failed, refused the step (both end the turn), or decided.
struct PreStepFailed {
  std::string message;
  bool operator==(const PreStepFailed&) const = default;
};
struct PreStepRejected {
  std::string reason;
  bool operator==(const PreStepRejected&) const = default;
};
using PreStepOutcome = std::variant<PreStepFailed, PreStepRejected, PreStepDecision>;

/// `on_request_error` answers.
struct RetryRequest {
  std::uint64_t delay_ms = 0;
  std::string reason;
  std::optional<std::vector<LLMMessage>> rewrite;
  bool operator==(const RetryRequest&) const = default;
};
struct GiveUp {
  std::string reason;
  bool operator==(const GiveUp&) const = default;
};
using RequestErrorDecision = std::variant<RetryRequest, GiveUp>;

class LoopHooks {
 public:
  virtual ~LoopHooks() = default;

  /// Decides alone whether and when a failed request is retried.
  virtual RequestErrorDecision on_request_error(const LLMError& error,
                                                const std::vector<LLMMessage>& transcript,
                                                std::uint32_t round_index) = 0;
  /// Sees every processed tool result; its answer takes the result's place.
  virtual ToolResult post_tool_result(const ToolCall& call, ToolResult result) = 0;
  /// Asked with a final-answer draft, at the round limit and after too many tool errors.
  virtual HookAction before_completion(const CompletionDraft& draft) = 0;
  /// Asked before each round's model request.
  virtual PreStepOutcome pre_step(const std::vector<LLMMessage>& transcript) = 0;
  /// Asked only in wrap-up; true withholds the tools from this round's request.
  virtual bool wrap_up_may_drop_tools() = 0;
};

/// The hooks a loop carries until `with_hooks` replaces them: give up on errors, keep
/// results, accept drafts, decide nothing before a step, let wrap-up drop tools.
class DefaultHooks final : public LoopHooks {
 public:
  RequestErrorDecision on_request_error(const LLMError& error,
                                        const std::vector<LLMMessage>& transcript,
                                        std::uint32_t round_index) override;
  ToolResult post_tool_result(const ToolCall& call, ToolResult result) override;
  HookAction before_completion(const CompletionDraft& draft) override;
  PreStepOutcome pre_step(const std::vector<LLMMessage>& transcript) override;
  bool wrap_up_may_drop_tools() override;
};

}  // namespace ostine::agent
