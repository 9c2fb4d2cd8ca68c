#pragma once
// The first-run prompt: while no runner is configured and the product installs downloaded
// runners, offer the background download of the default runner once per start.

#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>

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
  /// Shows the question; true only for the confirming button.
  std::function<asio::awaitable<bool>(ConfirmDialog)> ask;
  /// The install of the default archive.
  std::function<asio::awaitable<void>()> install_default;
};

/// Asks when the runner state and the environment call for it and installs on a yes. The
/// start-up spawns it, so it runs in the background and the start-up goes on at once.
asio::awaitable<void> maybe_prompt(RunnerApp app, PromptPorts ports);

}  // namespace python_runner
