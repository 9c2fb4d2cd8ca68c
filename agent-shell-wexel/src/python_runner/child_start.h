#pragma once
// Starting the runner's short-lived children (the installer and the version probe) with the
// parent's ends of their output pipes, which the runner's tasks read on the run time itself.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace python_runner {

struct StartedChild {
  pid_t pid = -1;
  int stdout_fd = -1;  ///< owned by the caller
  int stderr_fd = -1;  ///< owned by the caller
};

/// Starts `program` with `args` in a new process group whose id is the child's process id, in
/// this program's working directory and environment, standard input from the null device and
/// standard output and error into new pipes. Fails with the operating system's error text.
std::expected<StartedChild, std::string> start_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);

/// `bytes` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace python_runner
