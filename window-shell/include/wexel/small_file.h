#pragma once
// Reading and replacing the files the desktop program keeps (its settings and records) or
// writes for the user. Anything can stand at such a path after an accident or another
// program's doing: a directory, a FIFO, a link to a device, a file of gigabytes. None of them
// may block, grow or end the program, and none may be overwritten by a regular file.

#include <chrono>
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

/// Makes the file at `path` hold exactly `bytes`. Where that leaves the file as the user sees it,
/// this happens whole or not at all: the bytes go to a new file in the target's folder, which is
/// flushed to disk, renamed over the target, and the folder flushed too. On any failure (a full
/// disk, say) the new file is removed and the target is as it was. Where a new file could not
/// stand in for the old one, the target is written in place instead (created, or overwritten
/// and cut to the new length), as a plain save does: the room is reserved first where the file
/// system can, so that a full disk still leaves the old content, but a failure midway can leave
/// the file partly written.
///
/// - A symbolic link is followed to its final target, which is what gets written; the link
///   stays. Only a regular file or nothing may stand there: a directory, device, FIFO or socket
///   is `NotRegular` and untouched. A missing target is created when its folder exists.
/// - Replaced are: a new file, and an existing regular file with no other hard link, not mounted
///   onto its path, that this process may read and write, in a folder that takes a new file
///   (not immutable or append-only), whose owner, group, every mode bit (set-ID and sticky
///   included) and exact set of extended attributes (a POSIX ACL and a security module's label
///   are ones; those a new file in that folder gets and the old one lacks are taken off) the new
///   file can be given, and with no inode flag that a new file in that folder does not get (no
///   dump, no atime updates; how the file system stores the file does not count). File
///   capabilities are the exception: any write takes them away, so the new content never gets
///   them. Everything else is written in place, and a failure is that write's own
///   ("Input/output error (os error 5)" for a file under /proc).
/// - A new file gets 0666 less the umask.
/// - Errors carry the operating system's text ("No space left on device (os error 28)").
/// - Once `end_file_writes` has run, every call fails with "Operation canceled (os error 125)".
std::expected<void, FileError> replace_file(const std::filesystem::path& path, std::string_view bytes);

/// For a program about to end, which would cut off writes on other threads: from now on no
/// write starts and no replacement is renamed; a replacement under way removes its new file on
/// its own thread (its target keeps the old content) and a write in place goes on. Waits up to
/// `bound` for both, and no longer whatever the file system does: it makes no file-system call
/// itself, so a replacement's new file that its thread could not remove in time is left.
void end_file_writes(std::chrono::steady_clock::duration bound);

}  // namespace wexel
