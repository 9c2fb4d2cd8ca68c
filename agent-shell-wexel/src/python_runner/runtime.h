#pragma once
// Runs the runner's two task commands and the first-run install on the asynchronous run time
// and hands each result to a callback, so that callers need no coroutine machinery of their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state.h"

namespace python_runner {

class RunnerTasks {
 public:
  using Done = std::function<void(const PythonRunnerSnapshot&)>;

  /// The tasks run on the program's one run time (wexel::Runtime).
  RunnerTasks();
  ~RunnerTasks();
  RunnerTasks(const RunnerTasks&) = delete;
  RunnerTasks& operator=(const RunnerTasks&) = delete;

  /// `python_runner_download`; `done` gets the answer once the install has ended.
  void download(RunnerApp app, std::optional<std::string> url, Done done);
  /// `python_runner_use_local`; `done` gets the answer.
  void use_local(RunnerApp app, std::string path, Done done);

 private:
  struct Impl;
};

}  // namespace python_runner
