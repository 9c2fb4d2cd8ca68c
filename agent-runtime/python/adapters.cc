/*
 * Adapts Python callables to the loop's provider, executor, hooks and callback types. Most calls
 * write their arguments as text, call Python through the TurnFault's guard, and parse the answer
 * with a read_* helper. A model reply takes two callables: stream_llm answers a stream id or an
 * error, then CallbackStream calls next_stream_chunk with that id frame by frame. TurnFault keeps
 * one message, and throw_if_set raises it as InternalFault.
 */
#include "adapters.h"

#include "answers.h"

namespace ostine::bridge {

void TurnFault::throw_if_set() const {
  std::lock_guard lock(mutex_);
  // Throws nothing when no fault has been recorded.
  if (message_) throw InternalFault(*message_);
}

std::optional<std::string> TurnFault::message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

void TurnFault::record(const std::string& message) {
  std::lock_guard lock(mutex_);
  // The first message wins and later records are ignored, so the reported fault is the earliest
  // one.
  if (!message_) message_ = message;
}

namespace {

// One model reply, pulled frame by frame from `next_stream_chunk`. After "done"
// or the first failure Python is never called again for this stream.
class CallbackStream final : public agent::LLMStream {
 public:
  CallbackStream(std::string provider, std::string id, PyRef next_stream_chunk, TurnFaultRef fault)
      : provider_(std::move(provider)),
        id_(std::move(id)),
        next_(std::move(next_stream_chunk)),
        fault_(std::move(fault)) {}

  agent::StreamItem next() override {
    // Once finished, each later call answers StreamEnd without calling Python and drops the
    // callable reference.
    if (finished_) {
      next_.reset();
      return agent::StreamEnd{};
    }
    // The stream id goes with every call so Python can tell which reply to continue.
    std::string answer = fault_->guard([&] { return call_python_str(next_.get(), id_); });
    agent::StreamItem item = read_stream_frame(provider_, answer);
    // After an error the callable is kept until the next call, which releases it through the
    // finished branch.
    if (std::holds_alternative<agent::LLMError>(item)) finished_ = true;
    if (std::holds_alternative<agent::StreamEnd>(item)) {
      finished_ = true;
      next_.reset();
    }
    return item;
  }

 private:
  std::string provider_;
  std::string id_;
  PyRef next_;
  TurnFaultRef fault_;
  bool finished_ = false;
};

// Shared so that the std::function wrappers stay copyable; the last owner is
// the loop, destroyed by run_turn with the interpreter lock held.
using SharedRef = std::shared_ptr<PyRef>;

} // namespace

CallbackProvider::CallbackProvider(std::string name, std::string model, PyRef stream_llm,
                                   PyRef next_stream_chunk, TurnFaultRef fault)
    : name_(std::move(name)),
      model_(std::move(model)),
      stream_llm_(std::move(stream_llm)),
      next_stream_chunk_(std::move(next_stream_chunk)),
      fault_(std::move(fault)) {}

agent::StreamStart CallbackProvider::stream_with_options(const std::vector<agent::LLMMessage>& transcript,
                                                         const agent::StreamOptions& options) {
  // The request text is written into the member buffer request_ before the call.
  write_stream_request(request_, transcript, options);
  std::string answer = fault_->guard([&] { return call_python_str(stream_llm_.get(), request_); });
  StreamStartAnswer start = read_stream_start(name_, answer);
  // A start that failed is returned as the error, and no stream is made.
  if (auto* error = std::get_if<agent::LLMError>(&start)) return std::move(*error);
  // The stream gets its own clone of next_stream_chunk, made with the interpreter lock held, so
  // the provider keeps its reference for later replies.
  PyRef next = with_gil([&] { return next_stream_chunk_.clone(); });
  return std::make_unique<CallbackStream>(name_, std::move(std::get<std::string>(start)), std::move(next),
                                          fault_);
}

CallbackExecutor::CallbackExecutor(PyRef exec_tool, PyRef concurrency_safe, PyRef dedup_exempt,
                                   TurnFaultRef fault)
    : exec_tool_(std::move(exec_tool)),
      concurrency_safe_(std::move(concurrency_safe)),
      dedup_exempt_(std::move(dedup_exempt)),
      fault_(std::move(fault)) {}

agent::ToolExecOutcome CallbackExecutor::execute(const agent::ToolCall& call) {
  std::string request = tool_call_text(call);
  std::string answer;
  try {
    // A turn already ended by a fault runs no more tools.
    fault_->throw_if_set();
    // Unlike the other adapters, this call is not wrapped in guard, so an InternalFault from
    // either line ends in the catch below and becomes a ToolExecError reading "tool job failed: "
    // plus the message.
    answer = call_python_str(exec_tool_.get(), request);
  } catch (const InternalFault& fault) {
    // On a worker the fault fails only this job, and with it this call.
    return agent::ToolExecError{"tool job failed: " + fault.message()};
  }
  return read_exec_answer(answer);
}

bool CallbackExecutor::dedup_exempt(const agent::ToolCall& call) {
  // The call is written with tool_call_text and the answer is read as a bool; concurrency_safe
  // below works the same way.
  return fault_->guard([&] { return call_python_bool(dedup_exempt_.get(), tool_call_text(call)); });
}

bool CallbackExecutor::concurrency_safe(const agent::ToolCall& call) {
  return fault_->guard([&] { return call_python_bool(concurrency_safe_.get(), tool_call_text(call)); });
}

CallbackHooks::CallbackHooks(PyRef before_completion, PyRef post_tool_result, PyRef pre_step,
                             PyRef on_request_error, PyRef wrap_up_may_drop_tools, TurnFaultRef fault)
    : before_completion_(std::move(before_completion)),
      post_tool_result_(std::move(post_tool_result)),
      pre_step_(std::move(pre_step)),
      on_request_error_(std::move(on_request_error)),
      wrap_up_may_drop_tools_(std::move(wrap_up_may_drop_tools)),
      fault_(std::move(fault)) {}

agent::RequestErrorDecision CallbackHooks::on_request_error(const agent::LLMError& error,
                                                            const std::vector<agent::LLMMessage>& transcript,
                                                            std::uint32_t round_index) {
  std::string answer = fault_->guard([&] {
    return call_python_str(on_request_error_.get(), request_error_request_text(error, transcript, round_index));
  });
  // The original error goes to the reader along with the answer.
  return read_request_error_answer(answer, error);
}

agent::ToolResult CallbackHooks::post_tool_result(const agent::ToolCall& call, agent::ToolResult result) {
  std::string answer = fault_->guard(
      [&] { return call_python_str(post_tool_result_.get(), post_tool_result_request_text(call, result)); });
  // The reader gets the result, moved in, as well as the answer.
  return read_post_tool_answer(answer, std::move(result));
}

agent::HookAction CallbackHooks::before_completion(const agent::CompletionDraft& draft) {
  return read_before_completion_answer(fault_->guard(
      [&] { return call_python_str(before_completion_.get(), before_completion_request_text(draft)); }));
}

agent::PreStepOutcome CallbackHooks::pre_step(const std::vector<agent::LLMMessage>& transcript) {
  // The member buffer is cleared and rewritten on every call, reusing its storage across steps.
  transcript_.clear();
  write_messages(transcript_, transcript);
  return read_pre_step_answer(fault_->guard([&] { return call_python_str(pre_step_.get(), transcript_); }));
}

bool CallbackHooks::wrap_up_may_drop_tools() {
  // The Python callable takes no argument here.
  return fault_->guard([&] { return call_python_bool_noarg(wrap_up_may_drop_tools_.get()); });
}

agent::PollControlFn make_poll_control(PyRef poll_control, TurnFaultRef fault) {
  auto ref = std::make_shared<PyRef>(std::move(poll_control));
  return [ref, fault](bool drain) {
    // The drain flag is written into the request text.
    return read_poll_answer(fault->guard([&] { return call_python_str(ref->get(), poll_request_text(drain)); }));
  };
}

agent::HistoryObserverFn make_history_observer(PyRef sync_history, TurnFaultRef fault) {
  struct State {
    PyRef callable;
    std::string text; // reused: the observer sees the whole transcript many times a turn
  };
  // One State is shared by every copy of the returned function, so the copies also share the
  // reused buffer.
  auto state = std::make_shared<State>(State{std::move(sync_history), {}});
  return [state, fault](const std::vector<agent::LLMMessage>& transcript) {
    fault->guard([&] {
      state->text.clear();
      write_messages(state->text, transcript);
      (void)call_python_str(state->callable.get(), state->text);
    });
  };
}

agent::ContextObserverFn make_context_observer(PyRef sync_context, TurnFaultRef fault) {
  auto ref = std::make_shared<PyRef>(std::move(sync_context));
  return [ref, fault](const agent::LoopContext& context, std::uint32_t round_index) {
    // Python's answer is discarded.
    fault->guard([&] { (void)call_python_str(ref->get(), context_text(context, round_index)); });
  };
}

agent::EmitFn make_emit(PyRef emit, TurnFaultRef fault) {
  auto ref = std::make_shared<PyRef>(std::move(emit));
  return [ref, fault](agent::LoopEvent event) {
    // The event arrives by value, and its kind and its data, written as text, go to Python.
    fault->guard([&] { emit_python(ref->get(), event.kind, event_data_text(event)); });
  };
}

} // namespace ostine::bridge
