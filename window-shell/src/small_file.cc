#include "wexel/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>

#include "wexel/text.h"

namespace wexel {

std::expected<std::string, FileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  using Kind = FileError::Kind;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(FileError{err == ENOENT ? Kind::Missing : Kind::Io, os_error_text(err)});
  }
  const auto fail = [fd](FileError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail({Kind::Io, os_error_text(errno)});
  if (S_ISDIR(info.st_mode)) return fail({Kind::NotRegular, os_error_text(EISDIR)});
  if (!S_ISREG(info.st_mode)) return fail({Kind::NotRegular, "not a regular file"});
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::size_t>(info.st_size) > max_bytes) return fail({Kind::TooLarge, too_large});

  // The file may grow while it is read: at most one byte past the limit is ever taken.
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > max_bytes) return fail({Kind::TooLarge, too_large});
      bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail({Kind::Io, os_error_text(errno)});
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

namespace {

using Kind = FileError::Kind;

FileError os_failure(int err) { return {err == ENOENT ? Kind::Missing : Kind::Io, os_error_text(err)}; }

// Where the bytes must land: the path itself or the end of its chain of links, with what
// stands there now (nothing, or a regular file).
struct Target {
  std::filesystem::path path;
  std::optional<struct stat> existing;
};

std::expected<Target, FileError> resolve_target(std::filesystem::path path) {
  // As many hops as the kernel follows before it says ELOOP.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      const int err = errno;
      if (err == ENOENT) return Target{std::move(path), std::nullopt};
      return std::unexpected(os_failure(err));
    }
    if (S_ISREG(info.st_mode)) return Target{std::move(path), info};
    if (S_ISDIR(info.st_mode)) return std::unexpected(FileError{Kind::NotRegular, os_error_text(EISDIR)});
    if (!S_ISLNK(info.st_mode)) return std::unexpected(FileError{Kind::NotRegular, "not a regular file"});
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(os_failure(errno));
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with('/') ? std::filesystem::path(target) : path.parent_path() / target;
  }
  return std::unexpected(os_failure(ELOOP));
}

// A name in the target's folder that no one else uses: hidden, and short enough for any
// target name (NAME_MAX counts bytes).
std::filesystem::path temporary_beside(const std::filesystem::path& target, unsigned serial) {
  const std::string name = target.filename().string();
  std::string temp = "." + name.substr(0, std::min<std::size_t>(name.size(), 200)) + ".tmp-" +
                     std::to_string(::getpid()) + "-" + std::to_string(serial);
  return target.parent_path() / temp;
}

// 0, or the error number of the write that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::expected<void, FileError> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  auto target = resolve_target(path);
  if (!target) return std::unexpected(target.error());
  const auto& existing = target->existing;
  // Renaming would get round a file's own write protection; refuse what an open would.
  if (existing && ::faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(os_failure(errno));
  }

  // Overlapping writers (two zoom steps, two saves) each get a file of their own.
  static std::atomic<unsigned> serial{0};
  // Until it has the old file's bits, the new one is open to no one else: whoever opened it
  // in that moment could read what it is given after.
  const mode_t initial = existing ? 0600 : 0666;
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = temporary_beside(target->path, serial++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, initial);
    if (fd < 0 && (errno != EEXIST || attempt == 16)) return std::unexpected(os_failure(errno));
  }
  const auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_failure(err));
  };

  if (existing) {
    // The owner first: a change of owner may clear mode bits. Where this process may not give
    // the file away (it is not root), the new file stays its own, as any editor's save does.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      [[maybe_unused]] const int given = ::fchown(fd, existing->st_uid, existing->st_gid);
    }
    if (::fchmod(fd, existing->st_mode & 0777) != 0) return fail(errno);
  }
  if (const int err = write_all(fd, bytes); err != 0) return fail(err);
  // A crash after the rename must find the new bytes, not an empty file; some file systems
  // also report a full disk only here.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(errno);
  if (::rename(temp.c_str(), target->path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace wexel
