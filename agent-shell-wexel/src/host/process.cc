/*
 * Starts child processes with posix_spawn and supplies helpers for them. start_in_new_group makes
 * two pipes with make_pipe, fills a SpawnSetup with process-group, signal and descriptor settings,
 * and returns the child's id with the parent's read ends. UniqueFd closes any descriptor left
 * behind on an early return. merge_environment and current_environment build the NAME=value lists
 * used as ChildCommand::env.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

/// A close-on-exec pipe whose ends are never 0, 1 or 2, so that placing the write end on
/// the child's standard output cannot collide with one of them.
std::expected<std::pair<UniqueFd, UniqueFd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  // If this process has closed a standard stream, pipe2 can return 0, 1 or 2; such an end is
  // copied to the lowest free descriptor from 3 up, and the assignment closes the low one.
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(os_error(errno));
    end = UniqueFd(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

/// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<StartedChild, std::string> start_in_new_group(const ChildCommand& command) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnSetup setup;
  // An empty mask so the child blocks nothing, and a set naming only SIGPIPE, whose action
  // POSIX_SPAWN_SETSIGDEF resets to the default; this matters when this process ignores SIGPIPE,
  // since an ignored action would otherwise survive exec.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_actions;
  sigemptyset(&default_actions);
  sigaddset(&default_actions, SIGPIPE);
  // Each call returns an error number rather than setting errno, so the chain stops at the first
  // nonzero rc and that number is turned into text.
  int rc = posix_spawnattr_setflags(&setup.attr,
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);  // group id = the child's id
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &default_actions);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out->second.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err->second.get(), STDERR_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir.c_str());
  if (rc != 0) return std::unexpected(os_error(rc));

  // The pointers point into command's strings, which must stay alive until the spawn call returns;
  // the const_cast only fits the char* array the spawn functions take.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : command.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search_path = command.program.native().find('/') == std::string::npos;
  rc = search_path ? posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
                   : posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // On failure the pipes close with their UniqueFd owners; O_CLOEXEC keeps the read ends out of
  // the child, so the reader sees end-of-output once every holder of a write end has closed it.
  if (rc != 0) return std::unexpected(os_error(rc));
  // The write ends close here; the child holds the only copies.
  return StartedChild{pid, std::move(out->first), std::move(err->first)};
}

std::string describe_exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    if (abbrev != nullptr) text += " (SIG" + std::string(abbrev) + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status);
}

std::vector<std::string> merge_environment(const std::vector<std::string>& base,
                                           const std::vector<std::pair<std::string, std::string>>& overrides) {
  const auto overridden = [&](const std::string& entry) {
    // An entry without '=' uses its whole text as the name.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    for (const auto& [key, value] : overrides) {
      if (key == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (const std::string& entry : base) {
    if (!overridden(entry)) env.push_back(entry);
  }
  // Overrides are appended after the kept entries, so base {"A=1","B=2"} with override A=9 gives
  // {"B=2","A=9"}; a name repeated in overrides appears once per occurrence.
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}
