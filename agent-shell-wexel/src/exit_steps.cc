#include "exit_steps.h"

#include <exception>

#include "wexel/text.h"

namespace shell {
namespace {

void log_failure(const char* step, const char* error, const ExitPorts& ports) noexcept {
  try {
    if (ports.log) ports.log(wexel::fill("[exit] {} failed: {}", {step, error}));
  } catch (...) {
    // Nothing is left to tell it with; the exit goes on.
  }
}

void run_step(const char* name, const std::function<void()>& step, const ExitPorts& ports) noexcept {
  if (!step) return;
  try {
    step();
  } catch (const std::exception& e) {
    log_failure(name, e.what(), ports);
  } catch (...) {
    log_failure(name, "unknown error", ports);
  }
}

}  // namespace

void run_exit_steps(const ExitPorts& ports) noexcept {
  run_step("stopping the host", ports.stop_host, ports);
  run_step("installing the waiting update", ports.install_update, ports);
}

}  // namespace shell
