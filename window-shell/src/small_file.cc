#include "wexel/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace wexel
