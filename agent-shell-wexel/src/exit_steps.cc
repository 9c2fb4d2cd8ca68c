#include "exit_steps.h"

#include <exception>
#include <utility>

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

const char* what_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

asio::awaitable<void> exit_steps(ExitPorts ports) {
  std::exception_ptr failed;
  if (ports.stop_host) {
    try {
      co_await ports.stop_host();
    } catch (...) {
      failed = std::current_exception();
    }
    // The message keeps its text alive only while the exception lives.
    if (failed) log_failure("stopping the host", what_of(failed), ports);
  }
  if (ports.install_update) {
    try {
      ports.install_update();
    } catch (...) {
      log_failure("installing the waiting update", what_of(std::current_exception()), ports);
    }
  }
}

}  // namespace shell
