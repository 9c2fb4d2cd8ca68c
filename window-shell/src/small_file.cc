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
#include <map>
#include <mutex>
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

// 0, or the error number of the write that failed. A write may be told to stop between pieces
// (the program is ending); it then answers ECANCELED.
int write_all(int fd, std::string_view bytes, bool (*stop)() = nullptr) {
  // Pieces small enough that a stop is noticed soon, large enough to cost nothing.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  while (!bytes.empty()) {
    if (stop && stop()) return ECANCELED;
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kPiece));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The writes under way, so that the program's end can leave every target whole: a replacement
// that sees the end coming removes its new file (its target keeps the old content) instead of
// renaming it; a write in place is let finish. The end waits a while for both. A file system
// that stops answering must not hold the end past that while: the lock is never held across a
// call into the file system, and every file-system call of a write is made by its own thread.
struct Underway {
  std::mutex mutex;
  std::condition_variable all_done;
  std::atomic<bool> ending{false};
  int writes = 0;
};

Underway& underway() {
  // Never destroyed: writers on other threads may still use it while the process ends.
  static auto* writes = new Underway;
  return *writes;
}

bool program_ending() { return underway().ending.load(std::memory_order_acquire); }

// One call of `replace_file`, counted while it lasts; refused once the program ends.
class CountedWrite {
 public:
  CountedWrite() {
    auto& writes = underway();
    std::lock_guard lock(writes.mutex);
    started_ = !writes.ending.load(std::memory_order_relaxed);
    if (started_) ++writes.writes;
  }
  ~CountedWrite() {
    if (!started_) return;
    auto& writes = underway();
    std::lock_guard lock(writes.mutex);
    if (--writes.writes == 0) writes.all_done.notify_all();
  }
  CountedWrite(const CountedWrite&) = delete;
  CountedWrite& operator=(const CountedWrite&) = delete;
  explicit operator bool() const { return started_; }

 private:
  bool started_ = false;
};

// Makes room for `size` bytes before any old byte is overwritten, so that a full disk is found
// out while the old content is still whole. 0 when the room is there, the error number when
// the disk or the quota lacks it, -1 when the file system cannot tell (it reserves nothing).
int reserve(int fd, std::size_t size) {
  if (size == 0) return 0;
  for (;;) {
    // Reserved beyond the end without moving it: until the bytes are written, the file reads
    // as before.
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return errno;
    return -1;
  }
}

// Overwritten with the bytes and cut to their length: what a plain save does, except that the
// room is reserved first where the file system can, so that a full disk leaves the old content
// as it was. A failure midway leaves the file partly written.
std::expected<void, FileError> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  if (program_ending()) return std::unexpected(os_failure(ECANCELED));
  // Without waiting: a FIFO put there since the target was looked at must not hold the save.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_failure(errno));
  const auto fail = [fd](FileError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_failure(errno));
  if (!S_ISREG(info.st_mode)) return fail({Kind::NotRegular, "not a regular file"});
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int reserved = reserve(fd, bytes.size());
  if (reserved > 0) {
    // What was reserved before the disk ran out is given back.
    (void)::ftruncate(fd, info.st_size);
    return fail(os_failure(reserved));
  }
  // Unreserved, the old bytes go first, as a plain save's truncation does.
  if (reserved < 0 && ::ftruncate(fd, 0) != 0) return fail(os_failure(errno));
  if (const int err = write_all(fd, bytes); err != 0) return fail(os_failure(err));
  if (reserved == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return fail(os_failure(errno));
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

// The new file of a replacement: removed again unless it was renamed over the target. Only the
// writing thread touches it, so a file system that stops answering holds up that thread alone.
class Temporary {
 public:
  // The file descriptor, or the negated error number.
  int create(const Folder& folder, const std::string& target_name, mode_t mode) {
    // Overlapping writers (two zoom steps, two saves) each get a file of their own.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(target_name, serial++);
      const int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        folder_ = folder.fd();
        name_ = std::move(name);
        return fd;
      }
      if (errno != EEXIST || attempt == 16) return -errno;
    }
  }

  // Renames the file over the target; 0 or the error number.
  int rename_over(const std::string& target_name) {
    if (::renameat(folder_, name_.c_str(), folder_, target_name.c_str()) != 0) return errno;
    name_.clear();
    return 0;
  }

  ~Temporary() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }

 private:
  int folder_ = -1;
  std::string name_;
};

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

// A file's extended attributes of every namespace this process may see (a POSIX ACL and a
// security module's label are ones), by name.
using Attributes = std::map<std::string, std::string>;

// The value of one attribute, or the error number of its read (ENODATA where it was removed
// meanwhile).
std::expected<std::string, int> attribute_value(int fd, const char* name) {
  // An attribute that grows between asking its size and reading it is asked again.
  for (int attempt = 0;; ++attempt) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    if (errno != ERANGE || attempt == 8) return std::unexpected(errno);
  }
}

// None on a file system that keeps none; the error number where they cannot all be read.
std::expected<Attributes, int> extended_attributes(int fd) {
  std::string names;
  for (int attempt = 0;; ++attempt) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? std::expected<Attributes, int>() : std::unexpected(errno);
    names.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t n = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno != ERANGE || attempt == 8) return std::unexpected(errno);
  }
  Attributes attributes;
  for (std::size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (name.empty()) continue;
    auto value = attribute_value(fd, name.c_str());
    if (!value) return std::unexpected(value.error());
    attributes.emplace(name, std::move(*value));
  }
  return attributes;
}

// Gives the new file the owner, group, mode bits and extended attributes of the old one,
// exactly: attributes its folder gave it that the old file lacks are taken off. False where
// this process cannot (another owner without the right to give files away, a group it is no
// member of, set-ID bits it may not set, a label or an attribute namespace it may not write).
bool give_old_traits(int fd, const struct stat& old, const Attributes& old_attributes) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  // The owner first: a change of owner clears set-ID bits and file capabilities.
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) (void)::fchown(fd, old.st_uid, old.st_gid);
  auto given = extended_attributes(fd);
  if (!given) return false;
  if (*given != old_attributes) {
    for (const auto& [name, value] : *given) {
      if (!old_attributes.contains(name)) (void)::fremovexattr(fd, name.c_str());
    }
    for (const auto& [name, value] : old_attributes) {
      const auto it = given->find(name);
      if (it == given->end() || it->second != value) (void)::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
    }
  }
  // The mode last: an access ACL set above also sets the group bits, which the old file's mode
  // and ACL agree on.
  (void)::fchmod(fd, old.st_mode & 07777);
  if (::fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid || (now.st_mode & 07777) != (old.st_mode & 07777)) {
    return false;
  }
  given = extended_attributes(fd);
  return given && *given == old_attributes;
}

enum class Outcome { Written, InPlace };

std::expected<Outcome, FileError> replace_through_temporary(const Folder& folder, const Target& target,
                                                           std::string_view bytes) {
  const std::string name = target.path.filename().string();
  // The old file is judged from one open descriptor, so that what is decided about is what is
  // there. A file this process may not open for reading is written in place.
  struct stat old {};
  std::optional<unsigned> old_flags;
  std::expected<Attributes, int> old_attributes;
  if (target.exists) {
    const int old_fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (old_fd < 0) return Outcome::InPlace;
    const bool examined = ::fstat(old_fd, &old) == 0;
    old_attributes = extended_attributes(old_fd);
    old_flags = inode_flags(old_fd);
    ::close(old_fd);
    if (!examined || !S_ISREG(old.st_mode) || old.st_nlink != 1 || !old_attributes || !old_flags) {
      return Outcome::InPlace;
    }
  }
  // Any write takes a file's capabilities away (the kernel drops them with the first byte), so
  // the new content must not be given them either.
  if (old_attributes) old_attributes->erase("security.capability");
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
  if (program_ending()) return fail(ECANCELED);
  if (target.exists) {
    // A flag the folder gives every new file (chattr +d on the folder, say) is no loss.
    const std::optional<unsigned> new_flags = inode_flags(fd);
    const bool loses_flags = !new_flags || (*old_flags & ~*new_flags & ~kLayoutFlags) != 0;
    if (loses_flags || !give_old_traits(fd, old, *old_attributes)) {
      ::close(fd);
      return Outcome::InPlace;
    }
  }
  if (const int err = write_all(fd, bytes, program_ending); err != 0) return fail(err);
  // A crash after the rename must find the new bytes, not an empty file; some file systems
  // also report a full disk only here.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(errno);
  // Past this point the program's end may find the rename done or not, never half.
  if (program_ending()) return fail(ECANCELED);
  if (const int err = temporary.rename_over(name); err != 0) return fail(err);
  // The rename itself is only durable once the folder is: a power loss could otherwise bring
  // the old file back after the caller was told it was saved. A file system that cannot flush
  // a folder says EINVAL.
  if (::fsync(folder.fd()) != 0 && errno != EINVAL) return fail(errno);
  return Outcome::Written;
}

}  // namespace

std::expected<void, FileError> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  CountedWrite counted;
  if (!counted) return std::unexpected(os_failure(ECANCELED));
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
  writes.ending.store(true, std::memory_order_release);
  writes.all_done.wait_for(lock, bound, [&] { return writes.writes == 0; });
}

}  // namespace wexel
