#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

/// Owns one file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

/// What a new process is started with.
struct ChildCommand {
  std::filesystem::path program;  ///< searched on PATH when it holds no "/"
  std::vector<std::string> args;  ///< after the program name
  std::filesystem::path working_dir;
  std::vector<std::string> env;   ///< complete environment, "NAME=value" entries
};

/// A started child: its id, which is also its new process group's id, and the parent's
/// reading ends of the child's standard output and standard error.
struct StartedChild {
  pid_t pid = -1;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

/// Starts `command` in a new process group of its own, standard input from the null device
/// and standard output and error into new pipes. The child starts with no blocked signals
/// and the default broken-pipe action whatever this process has set. Fails with the
/// operating system's error text.
std::expected<StartedChild, std::string> start_in_new_group(const ChildCommand& command);

/// A wait status in the usual form: "exit status: 3", "signal: 9 (SIGKILL)", with
/// " (core dumped)" appended when a core was written.
std::string describe_exit_status(int wait_status);

/// `base` (the "NAME=value" entries of an environment) with every variable of `overrides`
/// set to its new value; other entries keep their value and order.
std::vector<std::string> merge_environment(const std::vector<std::string>& base,
                                           const std::vector<std::pair<std::string, std::string>>& overrides);

/// This process's own environment as "NAME=value" entries.
std::vector<std::string> current_environment();
