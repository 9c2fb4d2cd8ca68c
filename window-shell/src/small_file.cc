#include "wexel/small_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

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

// Where the bytes must land: the path itself or the end of its chain of links, and whether a
// regular file stands there now (anything else is refused on the way).
struct Target {
  std::filesystem::path path;
  bool exists = false;
};

std::expected<Target, FileError> resolve_target(std::filesystem::path path) {
  // As many hops as the kernel follows before it says ELOOP.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      const int err = errno;
      if (err == ENOENT) return Target{std::move(path), false};
      return std::unexpected(os_failure(err));
    }
    if (S_ISREG(info.st_mode)) return Target{std::move(path), true};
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

// The writes under way, so that the program's end can leave every target whole: it removes
// the temporary files of replacements (whose targets then keep their old content) and waits a
// while for writes in place. From then on nothing new starts and no replacement is renamed.
struct Underway {
  struct Temporary {
    int folder;
    std::string name;
  };
  std::mutex mutex;
  std::condition_variable in_place_done;
  bool ending = false;
  std::vector<Temporary> temporaries;
  int in_place = 0;
};

Underway& underway() {
  // Never destroyed: writers on other threads may still use it while the process ends.
  static auto* writes = new Underway;
  return *writes;
}

// A write in place, counted while it lasts; refused once the program ends.
class InPlaceWrite {
 public:
  InPlaceWrite() {
    std::lock_guard lock(underway().mutex);
    started_ = !underway().ending;
    if (started_) ++underway().in_place;
  }
  ~InPlaceWrite() {
    if (!started_) return;
    std::lock_guard lock(underway().mutex);
    if (--underway().in_place == 0) underway().in_place_done.notify_all();
  }
  InPlaceWrite(const InPlaceWrite&) = delete;
  InPlaceWrite& operator=(const InPlaceWrite&) = delete;
  explicit operator bool() const { return started_; }

 private:
  bool started_ = false;
};

// Created or truncated, then written: what a plain save does. A failure midway leaves the
// file partly written.
std::expected<void, FileError> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  InPlaceWrite counted;
  if (!counted) return std::unexpected(os_failure(ECANCELED));
  // Without waiting: a FIFO put there since the target was looked at must not hold the save.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_failure(errno));
  const auto fail = [fd](FileError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_failure(errno));
  if (!S_ISREG(info.st_mode)) return fail({Kind::NotRegular, "not a regular file"});
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (const int err = write_all(fd, bytes); err != 0) return fail(os_failure(err));
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_failure(errno));
  return {};
}

// The folder of a replacement, open for its renames and its flush.
class Folder {
 public:
  explicit Folder(const std::filesystem::path& path)
      : fd_(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool has_attribute(const struct statx& info, std::uint64_t attribute) {
  return (info.stx_attributes_mask & attribute) != 0 && (info.stx_attributes & attribute) != 0;
}

// Whether renaming a new file over the target leaves what the user sees as it was: the one
// name of a regular file, on the folder's own mount (a file mounted onto the path cannot be
// renamed over), that this process may write, in a folder that lets names be replaced.
// Owner, group and mode are checked on the new file itself, once it has been given them.
bool replaceable(const Folder& folder, const std::string& name, bool exists) {
  struct statx dir {};
  if (::statx(folder.fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &dir) != 0) return false;
  if (has_attribute(dir, STATX_ATTR_IMMUTABLE) || has_attribute(dir, STATX_ATTR_APPEND)) return false;
  if (!exists) return true;
  struct statx file {};
  if (::statx(folder.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &file) != 0) {
    return false;
  }
  if (!S_ISREG(file.stx_mode) || file.stx_nlink != 1) return false;
  if (has_attribute(file, STATX_ATTR_MOUNT_ROOT)) return false;
  if ((dir.stx_mask & file.stx_mask & STATX_MNT_ID) != 0 && dir.stx_mnt_id != file.stx_mnt_id) return false;
  if (dir.stx_dev_major != file.stx_dev_major || dir.stx_dev_minor != file.stx_dev_minor) return false;
  if (has_attribute(file, STATX_ATTR_IMMUTABLE) || has_attribute(file, STATX_ATTR_APPEND)) return false;
  // Renaming would get round the file's own write protection.
  return ::faccessat(folder.fd(), name.c_str(), W_OK, AT_EACCESS) == 0;
}

// Errors of creating the temporary file that say the folder takes no new file here (a pseudo
// file system, a folder this process may not write): the write in place gets its own answer.
// Any other (a full disk, no file descriptors left) is reported: truncating the target then
// could lose it.
bool refuses_new_files(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOENT:
    case ENOTDIR:
    case EINVAL:
    case EOPNOTSUPP:
    case ENAMETOOLONG:
    case EXDEV:
    case EBUSY:
      return true;
    default:
      return false;
  }
}

// A hidden name in the target's folder that no one else uses, short enough for any target
// name (NAME_MAX counts bytes).
std::string temporary_name(const std::string& target_name, unsigned serial) {
  return "." + target_name.substr(0, std::min<std::size_t>(target_name.size(), 200)) + ".tmp-" +
         std::to_string(::getpid()) + "-" + std::to_string(serial);
}

// The new file of a replacement, known to the program's end until it is renamed or removed.
class Temporary {
 public:
  // The file descriptor, or the negated error number.
  int create(const Folder& folder, const std::string& target_name, mode_t mode) {
    // Overlapping writers (two zoom steps, two saves) each get a file of their own.
    static std::atomic<unsigned> serial{0};
    auto& writes = underway();
    std::lock_guard lock(writes.mutex);
    if (writes.ending) return -ECANCELED;
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(target_name, serial++);
      const int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        writes.temporaries.push_back({folder.fd(), name});
        folder_ = folder.fd();
        name_ = std::move(name);
        return fd;
      }
      if (errno != EEXIST || attempt == 16) return -errno;
    }
  }

  // Renames the file over the target; 0 or the error number. Once the program ends, the file
  // is gone and the target stays as it was.
  int rename_over(const std::string& target_name) {
    auto& writes = underway();
    std::lock_guard lock(writes.mutex);
    if (!forget_locked()) return ECANCELED;
    if (::renameat(folder_, name_.c_str(), folder_, target_name.c_str()) == 0) return 0;
    const int err = errno;
    ::unlinkat(folder_, name_.c_str(), 0);
    return err;
  }

  ~Temporary() {
    if (name_.empty()) return;
    std::lock_guard lock(underway().mutex);
    if (forget_locked()) ::unlinkat(folder_, name_.c_str(), 0);
  }

 private:
  // Whether the file was still listed (the program's end has not removed it).
  bool forget_locked() {
    auto& list = underway().temporaries;
    auto it = std::find_if(list.begin(), list.end(), [&](const Underway::Temporary& t) {
      return t.folder == folder_ && t.name == name_;
    });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  }

  int folder_ = -1;
  std::string name_;
};

// Gives the new file the owner, group and mode bits of the old one; false where this process
// cannot (another owner without the right to give files away, a group it is no member of,
// set-ID bits it may not set).
bool give_owner_and_mode(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  // The owner first: a change of owner clears set-ID bits.
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) (void)::fchown(fd, old.st_uid, old.st_gid);
  (void)::fchmod(fd, old.st_mode & 07777);
  if (::fstat(fd, &now) != 0) return false;
  return now.st_uid == old.st_uid && now.st_gid == old.st_gid && (now.st_mode & 07777) == (old.st_mode & 07777);
}

// Inode flags that say how the file system happens to store a file, not what anyone chose for
// it: a new file gets its own.
constexpr unsigned kLayoutFlags = FS_DIRTY_FL | FS_COMPRBLK_FL | FS_INDEX_FL | FS_HUGE_FILE_FL | FS_EXTENT_FL |
                                  FS_EA_INODE_FL | FS_EOFBLOCKS_FL | FS_INLINE_DATA_FL;

// The file's inode flags (no dump, no atime updates, ...); 0 where the file system keeps none,
// nothing where they cannot be read.
std::optional<unsigned> inode_flags(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return static_cast<unsigned>(flags);
  if (errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP) return 0u;
  return std::nullopt;
}

// Whether the file has an extended attribute of any namespace (a POSIX ACL is one), which a
// new file would not have; an answer that cannot be had counts as yes.
bool has_extended_attributes(int fd) {
  const ssize_t listed = ::flistxattr(fd, nullptr, 0);
  return listed > 0 || (listed < 0 && errno != ENOTSUP);
}

enum class Outcome { Written, InPlace };

std::expected<Outcome, FileError> replace_through_temporary(const Folder& folder, const Target& target,
                                                           std::string_view bytes) {
  const std::string name = target.path.filename().string();
  // The old file is judged from one open descriptor, so that what is decided about is what is
  // there. A file this process may not open for reading is written in place.
  struct stat old {};
  std::optional<unsigned> old_flags;
  if (target.exists) {
    const int old_fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (old_fd < 0) return Outcome::InPlace;
    const bool examined = ::fstat(old_fd, &old) == 0;
    const bool attributes = has_extended_attributes(old_fd);
    old_flags = inode_flags(old_fd);
    ::close(old_fd);
    if (!examined || !S_ISREG(old.st_mode) || old.st_nlink != 1 || attributes || !old_flags) return Outcome::InPlace;
  }
  Temporary temporary;
  // Until it has the old file's bits, the new one is open to no one else: whoever opened it
  // in that moment could read what it is given after.
  int fd = temporary.create(folder, name, target.exists ? 0600 : 0666);
  if (fd < 0) {
    if (refuses_new_files(-fd)) return Outcome::InPlace;
    return std::unexpected(os_failure(-fd));
  }
  const auto fail = [&fd](int err) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(os_failure(err));
  };
  if (target.exists) {
    // A flag the folder gives every new file (chattr +d on the folder, say) is no loss.
    const std::optional<unsigned> new_flags = inode_flags(fd);
    const bool loses_flags = !new_flags || (*old_flags & ~*new_flags & ~kLayoutFlags) != 0;
    if (loses_flags || !give_owner_and_mode(fd, old)) {
      ::close(fd);
      return Outcome::InPlace;
    }
  }
  if (const int err = write_all(fd, bytes); err != 0) return fail(err);
  // A crash after the rename must find the new bytes, not an empty file; some file systems
  // also report a full disk only here.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(errno);
  if (const int err = temporary.rename_over(name); err != 0) return fail(err);
  // The rename itself is only durable once the folder is: a power loss could otherwise bring
  // the old file back after the caller was told it was saved. A file system that cannot flush
  // a folder says EINVAL.
  if (::fsync(folder.fd()) != 0 && errno != EINVAL) return fail(errno);
  return Outcome::Written;
}

}  // namespace

std::expected<void, FileError> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  auto target = resolve_target(path);
  if (!target) return std::unexpected(target.error());
  // A folder this process cannot open (one it may not read) could not be flushed after the
  // rename: the file is written in place there.
  const Folder folder(target->path.parent_path());
  if (folder.fd() >= 0 && replaceable(folder, target->path.filename().string(), target->exists)) {
    auto replaced = replace_through_temporary(folder, *target, bytes);
    if (!replaced) return std::unexpected(replaced.error());
    if (*replaced == Outcome::Written) return {};
  }
  return write_in_place(target->path, bytes);
}

void end_file_writes(std::chrono::steady_clock::duration bound) {
  auto& writes = underway();
  std::unique_lock lock(writes.mutex);
  writes.ending = true;
  for (const auto& temporary : writes.temporaries) ::unlinkat(temporary.folder, temporary.name.c_str(), 0);
  writes.temporaries.clear();
  writes.in_place_done.wait_for(lock, bound, [&] { return writes.in_place == 0; });
}

}  // namespace wexel
