#pragma once
// The first-run prompt: while no runner is configured and the product installs downloaded
// runners, offer the background download of the default runner once per start.

#include <functional>
#include <string_view>

#include "state.h"

namespace python_runner {

/// A question with a confirming and a dismissing button.
struct ConfirmDialog {
  std::string_view title;
  std::string_view body;
  std::string_view confirm_label;
  std::string_view dismiss_label;
};

struct PromptPorts {
  /// Shows the dialog without waiting; `answered(true)` only for the confirming button.
  std::function<void(const ConfirmDialog&, std::function<void(bool confirmed)> answered)> ask;
  /// Starts the install of the default archive as a detached task.
  std::function<void()> install_default;
};

/// Shows the prompt when the runner state and the environment call for it; returns at once.
void maybe_prompt(const RunnerApp& app, const PromptPorts& ports);

}  // namespace python_runner
