// Preloaded into the desktop program by a test (LD_PRELOAD): the folder $HUNG_FOLDER stops
// answering, as a network or FUSE file system whose server is gone does. Calls on it pass until
// the first call of the kind $HUNG_FOLDER_FROM names ("create": opening a new file there,
// "rename", "fsync", "write"); that call and every later open, rename, unlink, flush, write
// or reservation there never return. The first call held is told on standard error as
// "hung_folder: <kind> held". The library takes itself out of the environment at load, so the
// host and the web engine's processes run without it.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string& folder() {
  static std::string path;
  return path;
}
std::string& from() {
  static std::string kind;
  return kind;
}
std::atomic<bool> hung{false};

__attribute__((constructor)) void arm() {
  if (const char* f = std::getenv("HUNG_FOLDER")) {
    char real[PATH_MAX];
    folder() = ::realpath(f, real) ? real : f;
  }
  if (const char* k = std::getenv("HUNG_FOLDER_FROM")) from() = k;
  ::unsetenv("LD_PRELOAD");
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool inside(const std::string& path) {
  const std::string& f = folder();
  return !f.empty() && path.compare(0, f.size(), f) == 0 && (path.size() == f.size() || path[f.size()] == '/');
}

std::string fd_path(int fd) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string at_path(int dirfd, const char* path) {
  if (!path) return {};
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  const std::string base = dirfd != AT_FDCWD ? fd_path(dirfd) : ::getcwd(cwd, sizeof cwd) ? cwd : "";
  return base + "/" + path;
}

// Never comes back once the folder has stopped answering, or stops it when this is the call
// that does.
void maybe_hold(const char* kind, bool on_folder) {
  if (!on_folder) return;
  if (!hung.load() && from() != kind) return;
  if (!hung.exchange(true)) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "hung_folder: %s held\n", kind);
    using WriteFn = ssize_t (*)(int, const void*, size_t);
    static const auto write_out = real<WriteFn>("write");
    (void)write_out(2, line, static_cast<size_t>(n));
  }
  for (;;) ::pause();
}

bool regular_inside(int fd) {
  if (folder().empty()) return false;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && inside(fd_path(fd));
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int held_open(int dirfd, const char* path, int flags, mode_t mode) {
  maybe_hold((flags & O_CREAT) ? "create" : "open", inside(at_path(dirfd, path)));
  static const auto open_at = real<int (*)(int, const char*, int, ...)>("openat");
  return open_at(dirfd, path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return held_open(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return held_open(dirfd, path, flags, mode);
}

// The same calls under the names that large-file builds use.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

int rename(const char* from_path, const char* to_path) {
  maybe_hold("rename", inside(at_path(AT_FDCWD, from_path)) || inside(at_path(AT_FDCWD, to_path)));
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  return next(from_path, to_path);
}

int renameat(int from_dir, const char* from_path, int to_dir, const char* to_path) {
  maybe_hold("rename", inside(at_path(from_dir, from_path)) || inside(at_path(to_dir, to_path)));
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return next(from_dir, from_path, to_dir, to_path);
}

int renameat2(int from_dir, const char* from_path, int to_dir, const char* to_path, unsigned flags) {
  maybe_hold("rename", inside(at_path(from_dir, from_path)) || inside(at_path(to_dir, to_path)));
  static const auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(from_dir, from_path, to_dir, to_path, flags);
}

int unlink(const char* path) {
  maybe_hold("unlink", inside(at_path(AT_FDCWD, path)));
  static const auto next = real<int (*)(const char*)>("unlink");
  return next(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  maybe_hold("unlink", inside(at_path(dirfd, path)));
  static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
  return next(dirfd, path, flags);
}

int fsync(int fd) {
  maybe_hold("fsync", !folder().empty() && inside(fd_path(fd)));
  static const auto next = real<int (*)(int)>("fsync");
  return next(fd);
}

int fdatasync(int fd) {
  maybe_hold("fsync", !folder().empty() && inside(fd_path(fd)));
  static const auto next = real<int (*)(int)>("fdatasync");
  return next(fd);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  maybe_hold("fallocate", regular_inside(fd));
  static const auto next = real<int (*)(int, int, off_t, off_t)>("fallocate");
  return next(fd, mode, offset, length);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  // Only what a save writes is looked at: the program writes to sockets and pipes all the time.
  maybe_hold("write", regular_inside(fd));
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  return next(fd, buffer, size);
}

}  // extern "C"
