#include "engine.h"

namespace ostine::agent {

struct CoreLoop::State {
  LoopConfig config;
  std::shared_ptr<LLMProvider> provider;
  std::shared_ptr<ToolExecutor> executor;
  std::shared_ptr<LoopHooks> hooks = std::make_shared<DefaultHooks>();
  std::vector<Json> tools;
  std::vector<LLMMessage> history;
  std::optional<TokenUsage> usage;
  PollControlFn poll_control;
  HistoryObserverFn history_observer;
  ContextObserverFn context_observer;
  std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
};

CoreLoop::CoreLoop(LoopConfig config, std::shared_ptr<LLMProvider> provider,
                   std::shared_ptr<ToolExecutor> executor)
    : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->provider = std::move(provider);
  state_->executor = std::move(executor);
}

CoreLoop::~CoreLoop() = default;
CoreLoop::CoreLoop(CoreLoop&&) noexcept = default;
CoreLoop& CoreLoop::operator=(CoreLoop&&) noexcept = default;

CoreLoop CoreLoop::with_tools(std::vector<Json> tools) && {
  state_->tools = std::move(tools);
  return std::move(*this);
}
CoreLoop CoreLoop::with_hooks(std::shared_ptr<LoopHooks> hooks) && {
  state_->hooks = std::move(hooks);
  return std::move(*this);
}
CoreLoop CoreLoop::with_poll_control(PollControlFn poll) && {
  state_->poll_control = std::move(poll);
  return std::move(*this);
}
CoreLoop CoreLoop::with_history_observer(HistoryObserverFn observer) && {
  state_->history_observer = std::move(observer);
  return std::move(*this);
}
CoreLoop CoreLoop::with_context_observer(ContextObserverFn observer) && {
  state_->context_observer = std::move(observer);
  return std::move(*this);
}
CoreLoop CoreLoop::with_clock(std::shared_ptr<Clock> clock) && {
  state_->clock = std::move(clock);
  return std::move(*this);
}

const LoopConfig& CoreLoop::config() const { return state_->config; }
const std::vector<Json>& CoreLoop::tools() const { return state_->tools; }
const std::vector<LLMMessage>& CoreLoop::history() const { return state_->history; }
std::vector<LLMMessage> CoreLoop::take_history() { return std::move(state_->history); }
const std::optional<TokenUsage>& CoreLoop::usage() const { return state_->usage; }

std::optional<EngineFault> CoreLoop::run_emitting(std::vector<LLMMessage> messages, EmitFn) {
  state_->history = std::move(messages);
  return EngineFault{"turn engine not built yet"};
}

}  // namespace ostine::agent
