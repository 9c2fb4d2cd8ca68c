#pragma once
// What the program does when it is asked to exit: stop the host's process group, then install
// a waiting update. Runs on the main thread inside the toolkit's loop, where an escaping
// exception would end the program by std::terminate with the host's group still running.

#include <functional>
#include <string>

namespace shell {

struct ExitPorts {
  /// Stops the host's process group (when a host runs); blocks until it has ended.
  std::function<void()> stop_host;
  /// Installs a waiting update (when one waits).
  std::function<void()> install_update;
  /// Writes one line to standard error.
  std::function<void(const std::string&)> log;
};

/// Runs both steps in order. A step that throws is logged ("[exit] ... failed: ...") and the
/// next one still runs; nothing escapes.
void run_exit_steps(const ExitPorts& ports) noexcept;

}  // namespace shell
