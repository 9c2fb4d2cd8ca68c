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
  const bool confirmed = co_await ports.ask(ConfirmDialog{messages::kPromptTitle, messages::kPromptBody,
                                                          messages::kPromptConfirm, messages::kPromptDismiss});
  if (confirmed && ports.install_default) co_await ports.install_default();
}

}  // namespace python_runner
