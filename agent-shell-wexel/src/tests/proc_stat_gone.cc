// Preloaded into the desktop program by a test (LD_PRELOAD): every read of another process's
// /proc/<pid>/stat fails with ESRCH, as it does when that process is reaped between the open and
// the read. The exit must still stop the host's whole group. The library takes itself out of the
// environment at load, so the host and the web engine's processes run without it.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);

bool other_process_stat(int fd) {
  char link[64];
  char target[256];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  int pid = 0;
  char rest[16] = {};
  return std::sscanf(target, "/proc/%d/%15s", &pid, rest) == 2 && std::strcmp(rest, "stat") == 0 &&
         pid != ::getpid();
}

__attribute__((constructor)) void leave_the_environment() { ::unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static ReadFn real = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
  if (other_process_stat(fd)) {
    errno = ESRCH;
    return -1;
  }
  return real(fd, buffer, size);
}
