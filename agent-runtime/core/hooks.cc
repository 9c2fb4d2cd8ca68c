/*
 * Implements DefaultHooks, the neutral policy a loop keeps until with_hooks replaces it: each hook
 * answers without looking at the transcript or round.
 */
#include "hooks.h"

namespace ostine::agent {

RequestErrorDecision DefaultHooks::on_request_error(const LLMError& error,
                                                    const std::vector<LLMMessage>&,
                                                    std::uint32_t) {
  // Only the message is kept; status code and retry-after are dropped, and a failed request is
  // never retried.
  return GiveUp{error.message};
}

ToolResult DefaultHooks::post_tool_result(const ToolCall&, ToolResult result) { return result; }

HookAction DefaultHooks::before_completion(const CompletionDraft&) { return HookProceed{}; }

// A default decision: no appends, no rewrite, action "append", zero appended.
PreStepOutcome DefaultHooks::pre_step(const std::vector<LLMMessage>&) { return PreStepDecision{}; }

bool DefaultHooks::wrap_up_may_drop_tools() { return true; }

}  // namespace ostine::agent
