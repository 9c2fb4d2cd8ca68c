#pragma once
// Reading the small files the desktop program keeps (its settings and records). Anything can
// stand at such a path after an accident or another program's doing: a directory, a FIFO, a
// link to a device, a file of gigabytes. None of them may block, grow or end the program.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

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

}  // namespace wexel
