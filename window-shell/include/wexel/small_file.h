#pragma once
// Reading and replacing the files the desktop program keeps (its settings and records) or
// writes for the user. Anything can stand at such a path after an accident or another
// program's doing: a directory, a FIFO, a link to a device, a file of gigabytes. None of them
// may block, grow or end the program, and none may be overwritten by a regular file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wexel {

/// The most a settings or record file may hold.
inline constexpr std::size_t kSmallFileMax = 1 << 20;

struct FileError {
  enum class Kind {
    Missing,     ///< nothing at the path (ENOENT)
    NotRegular,  ///< a directory, FIFO, socket or device, after links are followed
    TooLarge,    ///< more than the allowed bytes
    Io           ///< any other failure of the operating system
  };
  Kind kind;
  /// The operating system's text (e.g. "Is a directory (os error 21)"), or our own for
  /// `NotRegular` and `TooLarge`.
  std::string message;
};

/// The whole content of a regular file of at most `max_bytes`, symbolic links followed. The
/// file is opened without blocking, so a FIFO or a device never stalls the caller; nothing is
/// thrown.
std::expected<std::string, FileError> read_small_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = kSmallFileMax);

/// Makes the file at `path` hold exactly `bytes`, whole or not at all: the bytes go to a new
/// file in the target's folder, which is flushed to disk and then renamed over the target. On
/// any failure (a full disk, say) the temporary file is removed and the target is as it was.
///
/// - A symbolic link is followed to its final target, which is what gets replaced; the link
///   stays. Only a regular file or nothing may stand there: a directory, device, FIFO or socket
///   is `NotRegular` and untouched. A missing target is created when its folder exists.
/// - An existing file keeps its permission bits (rwx of owner, group, others) and, where the
///   system lets this process, its owner and group; a file this process may not write is
///   refused as opening it for writing would be. A new file gets 0666 less the umask. Other
///   hard links to the target keep the old content.
/// - Errors carry the operating system's text ("No space left on device (os error 28)").
std::expected<void, FileError> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace wexel
