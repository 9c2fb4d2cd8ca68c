#pragma once
// Child processes on the run time: start in a process group of its own with a given
// environment and working directory, read the output line by line, wait (also with a
// deadline), signal or stop the whole group. The exit is awaited through a pidfd, so nothing
// polls and no SIGCHLD handler is involved.
//
//   auto child = wexel::ChildProcess::start({.program = node, .args = {script}, ...});
//   auto out = (*child)->take_stdout();
//   while (auto line = co_await out->next()) { if (!*line) break; use((*line)->text); }
//   co_await (*child)->stop_group(5s);

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "wexel/process_table.h"

namespace wexel {

/// Refusal of a command whose program, an argument, the working directory or an environment
/// entry holds a NUL byte: the C string handed to the system would end there, and the child
/// would run or receive something other than what the caller holds.
inline constexpr std::string_view kNulInCommand = "a command argument contains a NUL byte";

/// True when `text` holds a NUL byte.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

/// The longest line that a `LineStream` hands out by default, in bytes.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

/// What a new process is started with.
struct ChildCommand {
  std::filesystem::path program;  ///< searched on PATH when it holds no "/"
  std::vector<std::string> args;  ///< after the program name
  std::filesystem::path working_dir;  ///< empty: this program's own
  std::vector<std::string> env;   ///< complete environment, "NAME=value" entries
  std::size_t max_line_bytes = kMaxLineBytes;  ///< of each output stream's lines
};

/// Tells whether every writer of a pipe has closed its end, asked without reading, so nothing
/// the pipe still holds is taken. It keeps its own duplicate of the reading end: the answer stays
/// right whoever reads or closes the stream meanwhile.
class PipeWriters {
 public:
  /// Knows no pipe: never reports the writers gone.
  PipeWriters() = default;
  /// Takes ownership of `fd`, a duplicate of a pipe's reading end (-1: none).
  explicit PipeWriters(int fd) : fd_(fd) {}
  PipeWriters(PipeWriters&& other) noexcept;
  PipeWriters& operator=(PipeWriters&& other) noexcept;
  ~PipeWriters();

  /// True once no process holds the writing end any more. False while one does, and also when
  /// it cannot be told.
  bool all_closed() const;

 private:
  int fd_ = -1;
};

struct OutputLine {
  std::string text;
  /// The line was longer than kMaxLineBytes: `text` is its start, cut at a character boundary
  /// within the limit, and the rest up to the next line feed was dropped unread into memory.
  bool cut = false;
};

/// Splits what a pipe delivers into lines: a line ends at "\n", which is removed together with
/// one "\r" before it, and a last line without "\n" is delivered at the end. Every line must be
/// valid UTF-8. Memory stays bounded by the line limit whatever the writer sends. A stream is
/// read either as lines or as bytes, not both.
class LineStream {
 public:
  using Line = std::expected<std::optional<OutputLine>, std::string>;

  /// Takes ownership of `fd`, which must be the reading end of a pipe.
  explicit LineStream(int fd, std::size_t max_line_bytes = kMaxLineBytes);

  /// The next line; none at the end of the output; an error text when a read fails or the line
  /// is not UTF-8 ("stream did not contain valid UTF-8"). One caller at a time; a cancelled
  /// wait loses nothing.
  asio::awaitable<Line> next();

  /// The next line when it can be had without waiting, from what the pipe holds right now;
  /// nothing when it would have to be waited for. After a child has ended, this reads what it
  /// wrote even when another process still holds the pipe open.
  std::optional<Line> next_ready();

  /// The bytes the pipe delivers next, as they come; empty at the end of the output.
  asio::awaitable<std::expected<std::string, std::string>> next_bytes();

  /// Every byte the pipe holds right now, without waiting.
  std::expected<std::string, std::string> bytes_ready();

  /// Reads and drops everything up to the end of the output, or until a read fails, holding
  /// at most one read's worth. For a reader that has stopped using the output but must not
  /// leave its writer facing a closed pipe.
  asio::awaitable<void> discard_rest();

  /// A watch on the pipe's writers (knowing nothing when the descriptor cannot be duplicated).
  PipeWriters watch_writers();

 private:
  std::optional<Line> take_buffered();
  /// Waits for what the pipe delivers next and adds it to the buffer (at the end: nothing).
  asio::awaitable<std::expected<void, std::string>> read_more();
  /// Reads once without waiting: false when the pipe had nothing to give.
  std::expected<bool, std::string> fill_ready();

  asio::posix::stream_descriptor pipe_;
  std::size_t max_line_;
  std::string buffer_;
  bool at_end_ = false;
  bool skipping_ = false;  ///< dropping the rest of a cut line
};

class ChildProcess {
 public:
  /// Starts `command` in a new process group whose id is the child's process id, standard
  /// input from the null device and standard output and error into new pipes. The child starts
  /// with no blocked signals and the default broken-pipe action. Fails with the operating
  /// system's error text, or `kNulInCommand`.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> start(const ChildCommand& command);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The child's process id, which is also its process group's id.
  pid_t pid() const { return pid_; }

  /// The child's standard output and error, each handed out once (empty afterwards).
  std::unique_ptr<LineStream> take_stdout() { return std::move(stdout_); }
  std::unique_ptr<LineStream> take_stderr() { return std::move(stderr_); }

  /// Whether the child has ended, asked without blocking: its wait status when it has.
  std::expected<std::optional<int>, std::string> try_wait();

  /// Resumes when the child has ended, with its wait status. Safe to race against a timer
  /// (the losing wait is cancelled); at most one wait at a time.
  asio::awaitable<std::expected<int, std::string>> wait();

  /// `wait` with a deadline: none when the deadline passed first.
  asio::awaitable<std::optional<int>> wait_until(std::chrono::steady_clock::time_point deadline);

  /// Sends `signal` to the child alone; an error is ignored, and nothing is sent once the child
  /// has been reaped.
  void signal(int signal);

  /// Sends `signal` to the child's process group; an error is ignored. Once the child has been
  /// reaped and nothing of its group is left, it sends nothing (the id may be reused).
  void signal_group(int signal);

  /// True while a process of the child's group exists that has not ended (zombies excluded);
  /// also when the process table cannot be read (the failure is logged).
  bool group_alive() const noexcept;

  /// SIGTERM to the group; then up to `grace` for the child and every other process of its
  /// group to end; SIGKILL to the group when anything of it is left after that, also when the
  /// child itself ended in time. Returns once the child has been reaped and its group has
  /// ended (a process that outlives SIGKILL, stuck in the kernel, is waited for at most 1 s).
  /// Never throws: a failure on the way (reading the process table, a wait) is written to
  /// standard error and the stop goes on to SIGKILL.
  asio::awaitable<void> stop_group(std::chrono::milliseconds grace);

  /// Where `group_alive` and the stop look for members of the group; /proc unless a test
  /// gives a stand-in. Call before any stop or signal.
  void use_process_table(std::shared_ptr<const ProcessTable> table);

 private:
  ChildProcess(pid_t pid, int pidfd, int stdout_fd, int stderr_fd, std::size_t max_line_bytes);

  pid_t pid_;
  asio::posix::stream_descriptor pidfd_;
  std::unique_ptr<LineStream> stdout_;
  std::unique_ptr<LineStream> stderr_;
  mutable std::mutex mutex_;
  std::optional<int> status_;  ///< set once the child has been reaped
  std::shared_ptr<const ProcessTable> table_;
  mutable std::atomic<bool> table_failed_{false};  ///< logged once
};

/// A wait status in the usual form: "exit status: 3", "signal: 9 (SIGKILL)", with
/// " (core dumped)" appended when a core was written.
std::string describe_exit_status(int wait_status);

/// `base` (the "NAME=value" entries of an environment) with every variable of `overrides`
/// set to its new value; other entries keep their value and order.
std::vector<std::string> merge_environment(const std::vector<std::string>& base,
                                           const std::vector<std::pair<std::string, std::string>>& overrides);

/// This process's own environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace wexel
