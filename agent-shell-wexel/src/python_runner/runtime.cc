#include "runtime.h"

#include <asio/co_spawn.hpp>

#include "commands.h"
#include "wexel/runtime.h"

namespace python_runner {

struct RunnerTasks::Impl {
  template <class Task>
  static void spawn(Task task, Done done) {
    asio::co_spawn(wexel::Runtime::instance().executor(), std::move(task),
                   [done = std::move(done)](std::exception_ptr error, PythonRunnerSnapshot answer) {
                     // The tasks report their failures in the snapshot; an escaped exception is
                     // a bug that must not take the program down with it.
                     if (!error && done) done(answer);
                   });
  }
};

RunnerTasks::RunnerTasks() = default;
RunnerTasks::~RunnerTasks() = default;

void RunnerTasks::download(RunnerApp app, std::optional<std::string> url, Done done) {
  Impl::spawn(python_runner_download(std::move(app), std::move(url)), std::move(done));
}

void RunnerTasks::use_local(RunnerApp app, std::string path, Done done) {
  Impl::spawn(python_runner_use_local(std::move(app), std::move(path)), std::move(done));
}

}  // namespace python_runner
