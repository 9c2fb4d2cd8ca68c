#pragma once
// The turn engine's roles served by Python callables: the model provider, the
// tool executor and the policy hooks. Each operation writes its request text,
// calls Python through one of the calling forms and reads the answer; every
// failure of the callable has already become a value by then.
#include "py_gate.h" // Python.h comes before any standard header

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "callbacks.h"
#include "engine.h"

namespace ostine::bridge {

/// The internal fault that ended a turn, shared by all of one turn's adapters.
/// The engine treats a throwing `emit`, observer or poll as delivered, so the
/// fault is also kept here: once it is set no adapter calls Python again (each
/// throws it at once, which aborts the turn at its next role operation), and
/// run_turn raises it whatever the engine made of it.
class TurnFault {
 public:
  /// Runs `call` (which calls Python on the turn's thread); an InternalFault
  /// from it is recorded and rethrown.
  template <typename F>
  decltype(auto) guard(F&& call) {
    throw_if_set();
    try {
      return call();
    } catch (const InternalFault& fault) {
      record(fault.message());
      throw;
    }
  }
  void throw_if_set() const;
  [[nodiscard]] std::optional<std::string> message() const;

 private:
  void record(const std::string& message);
  mutable std::mutex mutex_; // tool workers read it too
  std::optional<std::string> message_;
};

using TurnFaultRef = std::shared_ptr<TurnFault>;

class CallbackProvider final : public agent::LLMProvider {
 public:
  CallbackProvider(std::string name, std::string model, PyRef stream_llm, PyRef next_stream_chunk,
                   TurnFaultRef fault);
  agent::StreamStart stream_with_options(const std::vector<agent::LLMMessage>& transcript,
                                         const agent::StreamOptions& options) override;
  std::string model() const override { return model_; }

 private:
  std::string name_;
  std::string model_;
  PyRef stream_llm_;
  PyRef next_stream_chunk_;
  TurnFaultRef fault_;
  std::string request_; // reused: the transcript is written before every request
};

class CallbackExecutor final : public agent::ToolExecutor {
 public:
  CallbackExecutor(PyRef exec_tool, PyRef concurrency_safe, PyRef dedup_exempt, TurnFaultRef fault);
  agent::ToolExecOutcome execute(const agent::ToolCall& call) override;
  bool dedup_exempt(const agent::ToolCall& call) override;
  bool concurrency_safe(const agent::ToolCall& call) override;

 private:
  PyRef exec_tool_;
  PyRef concurrency_safe_;
  PyRef dedup_exempt_;
  TurnFaultRef fault_;
};

class CallbackHooks final : public agent::LoopHooks {
 public:
  CallbackHooks(PyRef before_completion, PyRef post_tool_result, PyRef pre_step, PyRef on_request_error,
                PyRef wrap_up_may_drop_tools, TurnFaultRef fault);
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
  TurnFaultRef fault_;
  std::string transcript_; // reused by pre_step, which is asked before every request
};

// Host adapters around `poll_control`, `sync_history`, `sync_context` and `emit`.
[[nodiscard]] agent::PollControlFn make_poll_control(PyRef poll_control, TurnFaultRef fault);
[[nodiscard]] agent::HistoryObserverFn make_history_observer(PyRef sync_history, TurnFaultRef fault);
[[nodiscard]] agent::ContextObserverFn make_context_observer(PyRef sync_context, TurnFaultRef fault);
[[nodiscard]] agent::EmitFn make_emit(PyRef emit, TurnFaultRef fault);

} // namespace ostine::bridge
