#pragma once
// What the program does when it is asked to exit: stop the host's process group, then install
// a waiting update. The window shell finishes this work before the process ends; a step that
// fails must neither keep the next one from running nor end the program some other way.

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

namespace shell {

struct ExitPorts {
  /// Stops the host's process group (when a host runs, also one whose launch has not finished);
  /// resumes once it has ended.
  std::function<asio::awaitable<void>()> stop_host;
  /// Installs a waiting update (when one waits).
  std::function<void()> install_update;
  /// Writes one line to standard error.
  std::function<void(const std::string&)> log;
};

/// Runs both steps in order. A step that throws is logged ("[exit] ... failed: ...") and the
/// next one still runs; nothing escapes.
asio::awaitable<void> exit_steps(ExitPorts ports);

}  // namespace shell
