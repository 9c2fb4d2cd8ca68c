#include "prompt.h"

#include <cstdlib>
#include <cstring>

#include "messages.h"

namespace python_runner {

void maybe_prompt(const RunnerApp& app, const PromptPorts& ports) {
  const PythonRunnerSnapshot status = snapshot(*app.state);
  if (!status.supported || status.configured_runner) return;
  if (std::getenv("CI") != nullptr) return;
  if (const char* choice = std::getenv("VELLMAR_PYTHON_RUNNER"); choice != nullptr && std::strcmp(choice, "skip") == 0) {
    return;
  }
  if (!ports.ask) return;
  ports.ask(ConfirmDialog{messages::kPromptTitle, messages::kPromptBody, messages::kPromptConfirm,
                          messages::kPromptDismiss},
            [install = ports.install_default](bool confirmed) {
              if (confirmed && install) install();
            });
}

}  // namespace python_runner
