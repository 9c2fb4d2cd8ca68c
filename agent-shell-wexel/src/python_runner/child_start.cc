/*
 * Starts a child process with posix_spawn, with standard input from /dev/null and standard output
 * and error sent into two fresh pipes, and answers the pid and the parent's read ends.
 * `SpawnSetup` holds the spawn attribute and file-action objects so they are destroyed on every
 * return path. Descriptors are closed by hand on each failure path, and the child's write ends are
 * always closed in the parent once the spawn has been tried.
 */
#include "child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "wexel/child_process.h"
#include "wexel/utf8.h"

extern char** environ;

namespace python_runner {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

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

std::expected<StartedChild, std::string> start_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  // A NUL in the program or in any argument is rejected before any pipe exists, because the C
  // strings handed to the system would stop at it.
  bool nul = wexel::holds_nul(program.native());
  for (const auto& text : args) nul = nul || wexel::holds_nul(text);
  if (nul) return std::unexpected(std::string(wexel::kNulInCommand));
  int out[2], err[2];
  // Close-on-exec keeps these ends out of this child and any later one. The dup2 file actions
  // still give the child its own copies on descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(os_error(e));
  }
  // From here until the spawn, each failure must close all four pipe ends.
  const auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
  };

  SpawnSetup setup;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_actions;
  sigemptyset(&default_actions);
  sigaddset(&default_actions, SIGPIPE);
  // The child gets a new process group, an empty signal mask, and SIGPIPE at its default action,
  // so a child writing to a closed pipe stops even when this process ignores SIGPIPE.
  int rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);  // group id = the child's id
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &default_actions);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
  if (rc != 0) {
    close_all();
    return std::unexpected(os_error(rc));
  }
  std::vector<char*> argv;
  // argv[0] is the program text exactly as given. The array must end with a null pointer. The
  // strings it points into outlive the spawn call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A name with no slash is searched for on PATH. Any other name is used as is, so a relative one
  // is resolved from the working directory.
  const bool search_path = program.native().find('/') == std::string::npos;
  rc = search_path ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                   : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number instead of setting errno. By this point the write ends
  // are already closed, so the read ends reach end of file once the child exits.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(os_error(rc));
  }
  return StartedChild{pid, out[0], err[0]};
}

std::string utf8_lossy(std::string_view bytes) {
  // Round-trips the bytes through a path so that wexel's `display_path` can do the replacement.
  return wexel::display_path(std::filesystem::path(std::string(bytes)));
}

}  // namespace python_runner
