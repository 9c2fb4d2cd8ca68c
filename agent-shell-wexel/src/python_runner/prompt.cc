#include "prompt.h"

#include <cstdlib>
#include <cstring>

#include "messages.h"

namespace python_runner {

asio::awaitable<void> maybe_prompt(RunnerApp app, PromptPorts ports) {
  const PythonRunnerSnapshot status = snapshot(*app.state);
  if (!status.supported || status.configured_runner) co_return;
  if (std::getenv("CI") != nullptr) co_return;
  if (const char* choice = std::getenv("VELLMAR_PYTHON_RUNNER"); choice != nullptr && std::strcmp(choice, "skip") == 0) {
    co_return;
  }
  if (!ports.ask) co_return;
  // Named before the await: g++ 12 may destroy a temporary built inside a co_await expression twice.
  ConfirmDialog question{messages::kPromptTitle, messages::kPromptBody, messages::kPromptConfirm,
                         messages::kPromptDismiss};
  const bool confirmed = co_await ports.ask(question);
  if (confirmed && ports.install_default) co_await ports.install_default();
}

}  // namespace python_runner
