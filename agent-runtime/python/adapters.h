#pragma once
// The turn engine's roles served by Python callables: the model provider, the
// tool executor and the policy hooks. Each operation writes its request text,
// calls Python through one of the calling forms and reads the answer; every
// failure of the callable has already become a value by then.
#include "py_ref.h" // Python.h comes before any standard header

#include <memory>
#include <string>

#include "engine.h"

namespace ostine::bridge {

class CallbackProvider final : public agent::LLMProvider {
 public:
  CallbackProvider(std::string name, std::string model, PyRef stream_llm, PyRef next_stream_chunk);
  agent::StreamStart stream_with_options(const std::vector<agent::LLMMessage>& transcript,
                                         const agent::StreamOptions& options) override;
  std::string model() const override { return model_; }

 private:
  std::string name_;
  std::string model_;
  PyRef stream_llm_;
  PyRef next_stream_chunk_;
  std::string request_; // reused: the transcript is written before every request
};

class CallbackExecutor final : public agent::ToolExecutor {
 public:
  CallbackExecutor(PyRef exec_tool, PyRef concurrency_safe, PyRef dedup_exempt);
  agent::ToolExecOutcome execute(const agent::ToolCall& call) override;
  bool dedup_exempt(const agent::ToolCall& call) override;
  bool concurrency_safe(const agent::ToolCall& call) override;

 private:
  PyRef exec_tool_;
  PyRef concurrency_safe_;
  PyRef dedup_exempt_;
};

class CallbackHooks final : public agent::LoopHooks {
 public:
  CallbackHooks(PyRef before_completion, PyRef post_tool_result, PyRef pre_step, PyRef on_request_error,
                PyRef wrap_up_may_drop_tools);
  agent::RequestErrorDecision on_request_error(const agent::LLMError& error,
                                               const std::vector<agent::LLMMessage>& transcript,
                                               std::uint32_t round_index) override;
  agent::ToolResult post_tool_result(const agent::ToolCall& call, agent::ToolResult result) override;
  agent::HookAction before_completion(const agent::CompletionDraft& draft) override;
  agent::PreStepOutcome pre_step(const std::vector<agent::LLMMessage>& transcript) override;
  bool wrap_up_may_drop_tools() override;

 private:
  PyRef before_completion_;
  PyRef post_tool_result_;
  PyRef pre_step_;
  PyRef on_request_error_;
  PyRef wrap_up_may_drop_tools_;
  std::string transcript_; // reused by pre_step, which is asked before every request
};

// Host adapters around `poll_control`, `sync_history`, `sync_context` and `emit`.
[[nodiscard]] agent::PollControlFn make_poll_control(PyRef poll_control);
[[nodiscard]] agent::HistoryObserverFn make_history_observer(PyRef sync_history);
[[nodiscard]] agent::ContextObserverFn make_context_observer(PyRef sync_context);
[[nodiscard]] agent::EmitFn make_emit(PyRef emit);

} // namespace ostine::bridge
