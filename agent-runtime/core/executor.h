// The tool-executor role of the turn engine.
#pragma once

#include <string>
#include <variant>

#include "tool_timeout.h"
#include "types.h"

namespace ostine::agent {

/// The tool could not be run at all; the text goes to the model as the call's error.
/// A text that begins "__approval_abort__:" reports an approval abort.
struct ToolExecError {
  std::string text;
  bool operator==(const ToolExecError&) const = default;
};

using ToolExecOutcome = std::variant<ToolResult, ToolExecError>;

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  /// Runs one call. Blocking; called on a worker thread of the turn's pool, possibly
  /// while other `execute` calls of the same batch run. The loop may stop waiting (time-
  /// out, cancel); the call then still runs to its end and its answer is dropped, and
  /// `CoreLoop::run_emitting` returns only after it has returned. `call` stays valid for
  /// the whole call. For a call with a time-out, `current_tool_timeout_registry()` holds
  /// the call's clock (under its id) while `execute` runs.
  virtual ToolExecOutcome execute(const ToolCall& call) = 0;

  /// True exempts the call from duplicate suppression. Turn thread; must not throw.
  virtual bool dedup_exempt(const ToolCall& call) = 0;

  /// True lets the call run in a batch with neighbouring safe calls. Turn thread; may be
  /// asked more than once for the same call; must not throw.
  virtual bool concurrency_safe(const ToolCall& call) = 0;
};

}  // namespace ostine::agent
