// The turn engine.
//
// How a host (for example the Python bridge) drives one turn:
//
//   auto loop = CoreLoop(config, provider, executor)      // LoopConfig::from_json(...)
//                   .with_tools(tool_definitions)
//                   .with_hooks(hooks)
//                   .with_poll_control(poll)               // optional
//                   .with_history_observer(on_history)     // optional
//                   .with_context_observer(on_context);    // optional
//   std::expected<void, EngineFault> ran = loop.run_emitting(messages, emit);
//   // then read loop.history() and loop.usage().
//
// `run_emitting` blocks the calling thread for the whole turn. It runs the turn on the
// calling thread, with a single-threaded asynchronous run time of its own for the waits;
// every role operation, hook, host callable and `emit` is called on that thread, one at
// a time, except `ToolExecutor::execute`, which runs on the process's pool of blocking
// worker threads (the calls of a concurrency-safe batch overlap; a worker has no thread
// state of the host's before its first call). A bridge therefore releases its interpreter
// lock around `run_emitting` and takes it inside each callback only. `run_emitting`
// returns after every `execute` it started has returned, also calls whose result the
// loop stopped awaiting at their time-out; by then no worker holds a reference to a role,
// so the roles are destroyed where the caller drops the loop.
//
// Blocking calls are fine everywhere: the loop's stream timers and host polls take effect
// between calls. Role implementations report failures as values; an exception that
// escapes a role (provider, hooks, the executor's questions) aborts the turn and comes
// back as an `EngineFault`; one thrown by `execute` becomes the call's error text; one
// thrown by `emit`, an observer or the poll is ignored (the poll then answers nothing).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "budget.h"
#include "clock.h"
#include "executor.h"
#include "hooks.h"
#include "provider.h"
#include "tool_jobs.h"
#include "types.h"

namespace ostine::agent {

/// The host's answer to a poll.
struct RoundControl {
  std::vector<std::string> steers;  ///< steering messages to inject (taken only when drained)
  bool cancel = false;              ///< end the turn now
  bool interrupt = false;           ///< skip the pending tool calls
  bool compact_now = false;         ///< fold old tool results now
  bool operator==(const RoundControl&) const = default;
};

/// Why a turn did not run to its end.
struct EngineFault {
  enum class Kind {
    /// The turn's run time could not be created (the system refused its resources); the
    /// turn did not start and no event was emitted.
    RuntimeUnavailable,
    /// An exception escaped a role and aborted the turn.
    Internal,
  };
  std::string message;
  Kind kind = Kind::Internal;
};

using EmitFn = std::function<void(LoopEvent)>;
using PollControlFn = std::function<RoundControl(bool drain)>;
using HistoryObserverFn = std::function<void(const std::vector<LLMMessage>& transcript)>;
using ContextObserverFn = std::function<void(const LoopContext& context, std::uint32_t round_index)>;

class CoreLoop {
 public:
  /// A loop with no tools, an empty history, no usage, no host callables and the
  /// default hooks.
  CoreLoop(LoopConfig config, std::shared_ptr<LLMProvider> provider,
           std::shared_ptr<ToolExecutor> executor);
  ~CoreLoop();
  CoreLoop(CoreLoop&&) noexcept;
  CoreLoop& operator=(CoreLoop&&) noexcept;

  // Builders: each takes the loop by value and gives it back.
  CoreLoop with_tools(std::vector<Json> tools) &&;
  CoreLoop with_hooks(std::shared_ptr<LoopHooks> hooks) &&;
  CoreLoop with_poll_control(PollControlFn poll) &&;
  CoreLoop with_history_observer(HistoryObserverFn observer) &&;
  CoreLoop with_context_observer(ContextObserverFn observer) &&;
  CoreLoop with_clock(std::shared_ptr<Clock> clock) &&;

  /// Runs one whole turn from `messages`, calling `emit` for every event in order.
  /// Blocks until the turn has ended; then `history()` holds the final transcript and
  /// `usage()` the last recorded usage. Answers a fault only when the turn was aborted
  /// by an exception or could not start; `history()` then holds the transcript as it
  /// stood.
  [[nodiscard]] std::expected<void, EngineFault> run_emitting(std::vector<LLMMessage> messages,
                                                              EmitFn emit);

  const LoopConfig& config() const;
  const std::vector<Json>& tools() const;
  const std::vector<LLMMessage>& history() const;
  std::vector<LLMMessage> take_history();
  /// Absent until a usage report arrives; not cleared when a turn starts.
  const std::optional<TokenUsage>& usage() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

/// Folds every tool message but the newest 4 into "[tool output folded: {name}]".
void compact_tool_history(std::vector<LLMMessage>& transcript);

/// Objects with their keys sorted by UTF-8 bytes, at every depth; arrays keep order.
Json canonicalize_json(const Json& value);

}  // namespace ostine::agent
