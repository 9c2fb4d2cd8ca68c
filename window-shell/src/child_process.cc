/*
 * Starts a program as the leader of a new process group, with its output and error streams on
 * pipes. It reads those pipes as bounded UTF-8 lines or as raw bytes, and it waits for the child
 * and stops its whole group. start checks the command, builds two pipes, spawns the child, opens a
 * pidfd for it and hands the two read ends to LineStreams; the parent's write ends close, so a
 * read sees end of file once every copy in the child's processes is closed. try_wait reaps under
 * mutex_ and caches the result in status_, and signal and signal_group check status_ so they never
 * target a reaped id. stop_group sends SIGTERM, waits up to the grace period, sends SIGKILL, then
 * waits for the group to empty.
 */
#include "wexel/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "wexel/process_table.h"
#include "wexel/runtime.h"
#include "wexel/utf8.h"

// POSIX defines this variable but declares it in no header; current_environment walks it.
extern char** environ;

namespace wexel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// How often stop_group checks, during its grace period, whether the group still has live members
// after the child itself has ended.
constexpr auto kGroupPoll = 50ms;
// Upper bound on how long stop_group waits for the group's members to disappear after SIGKILL
// before it returns anyway.
constexpr auto kKilledGroupWait = 1s;
// Bytes appended to the buffer per read, so a line longer than this needs several reads.
constexpr std::size_t kReadChunk = 16 * 1024;

// posix_spawn functions return their error number instead of setting errno, so both kinds of error
// go through here.
std::string os_error(int err) { return std::system_category().message(err); }

// Flushed at once because stop_group runs while the program is exiting and has no other way to
// report.
void log_stop_problem(pid_t group, const char* what, const char* detail) {
  std::fprintf(stderr, "[child-process] stopping group %d: %s: %s\n", static_cast<int>(group), what, detail);
  std::fflush(stderr);
}

/// Owns one file descriptor until it is released or destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes the descriptor already held before taking the other's; the self-check keeps a self-move
  // from closing its own descriptor.
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // The caller becomes the owner; the destructor then closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

/// A close-on-exec pipe whose ends are never 0, 1 or 2, so that placing the write end on
/// the child's standard output cannot collide with one of them.
std::expected<std::pair<UniqueFd, UniqueFd>, std::string> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other spawned programs; the child still gets its stdout
  // and stderr, because dup2 leaves the new descriptor without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    // Duplicates to the lowest free number from 3 up, and the assignment closes the low original.
    // For example, if fds 0 and 1 were free and pipe2 returned them, each end moves to a number of
    // 3 or more.
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(os_error(errno));
    end = UniqueFd(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

/// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

/// The length of the start of `text` that fits in `limit` bytes without splitting a UTF-8
/// sequence (continuation bytes at the cut are left out).
std::size_t cut_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  // Steps back over at most three continuation bytes (10xxxxxx) so the cut falls on the start of a
  // sequence. For "aé" (61 C3 A9) with limit 2: text[2]=A9 is a continuation byte, so cut becomes
  // 1, and text[1]=C3 stops the loop, giving "a".
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut;
}

}  // namespace

// ----- PipeWriters

PipeWriters::PipeWriters(PipeWriters&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeWriters& PipeWriters::operator=(PipeWriters&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PipeWriters::~PipeWriters() {
  if (fd_ >= 0) ::close(fd_);
}

bool PipeWriters::all_closed() const {
  // With no duplicate descriptor there is nothing to poll, so this reports false, as if a writer
  // were still open.
  if (fd_ < 0) return false;
  // A pipe's reading end reports a hang-up once it has no writer left, whether or not data is
  // still waiting in it; asking for no events reads nothing.
  pollfd watch{.fd = fd_, .events = 0, .revents = 0};
  int n;
  do {
    // A zero timeout makes poll return at once; it is retried only when a signal interrupted it.
    n = ::poll(&watch, 1, 0);
  } while (n < 0 && errno == EINTR);
  // n == 0 means no hang-up yet: some writer still holds the pipe open.
  return n > 0 && (watch.revents & POLLHUP) != 0;
}

// ----- LineStream

LineStream::LineStream(int fd, std::size_t max_line_bytes)
    : pipe_(Runtime::instance().executor(), fd), max_line_(max_line_bytes) {}

// Returns nullopt when more input is needed, a Line holding an empty optional at end of stream,
// and otherwise one line or an encoding error.
std::optional<LineStream::Line> LineStream::take_buffered() {
  const auto deliver = [](std::string text, bool cut) -> Line {
    if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
    return std::optional<OutputLine>(OutputLine{std::move(text), cut});
  };
  // skipping_ is set after an over-long line was cut before its newline arrived; everything up to
  // and including that newline is dropped here.
  if (skipping_) {
    const std::size_t newline = buffer_.find('\n');
    if (newline == std::string::npos) {
      buffer_.clear();
    } else {
      buffer_.erase(0, newline + 1);
      skipping_ = false;
    }
  }
  if (!skipping_) {
    const std::size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string_view line(buffer_.data(), newline);
      // Makes CRLF endings yield the same text as LF endings.
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::size_t keep = cut_length(line, max_line_);
      std::string text(line.substr(0, keep));
      const bool cut = keep < line.size();
      buffer_.erase(0, newline + 1);
      return deliver(std::move(text), cut);
    }
    // One byte more than the limit may still be the "\r" of a line that fits.
    if (buffer_.size() > max_line_ + 1 || (at_end_ && !buffer_.empty())) {
      // No newline, and more than the limit is buffered, or the stream ended: deliver the first
      // max_line_ bytes. For example, with max_line_ 4 and buffer "abcdef", 6 > 5, so "abcd" goes
      // out marked cut, and skipping_ later drops "ef…" up to the next newline.
      const std::size_t keep = cut_length(buffer_, max_line_);
      const bool cut = keep < buffer_.size();
      std::string text = buffer_.substr(0, keep);
      buffer_.clear();
      // At end of stream there is no rest to skip, and an unterminated last line that fits is
      // delivered uncut.
      skipping_ = cut && !at_end_;
      return deliver(std::move(text), cut);
    }
  }
  // Once the buffer is empty at end, every later call reports end of stream again.
  if (at_end_) return Line(std::optional<OutputLine>{});
  return std::nullopt;
}

// Returns true when bytes were added or end was reached, false when nothing is ready now, and an
// error otherwise; it never blocks.
std::expected<bool, std::string> LineStream::fill_ready() {
  if (at_end_) return false;
  std::error_code ec;
  pipe_.non_blocking(true, ec);
  const std::size_t old_size = buffer_.size();
  // Reads straight into the tail of buffer_, then shrinks it to the bytes that arrived.
  buffer_.resize(old_size + kReadChunk);
  const std::size_t n = pipe_.read_some(asio::buffer(buffer_.data() + old_size, kReadChunk), ec);
  buffer_.resize(old_size + n);
  if (ec == asio::error::eof) {
    at_end_ = true;
    return true;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) return std::unexpected(ec.message());
  return n > 0;
}

// Awaits at least one read. End of file sets at_end_ and still counts as success.
asio::awaitable<std::expected<void, std::string>> LineStream::read_more() {
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadChunk);
  std::error_code ec;
  const std::size_t n = co_await pipe_.async_read_some(asio::buffer(buffer_.data() + old_size, kReadChunk),
                                                       asio::redirect_error(asio::use_awaitable, ec));
  buffer_.resize(old_size + n);
  if (ec == asio::error::eof) {
    at_end_ = true;
  } else if (ec == asio::error::operation_aborted) {
    // Cancellation is thrown instead of returned, so the awaiting coroutine unwinds instead of
    // seeing a stream error.
    throw std::system_error(ec);
  } else if (ec) {
    co_return std::unexpected(ec.message());
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<LineStream::Line> LineStream::next() {
  for (;;) {
    if (auto line = take_buffered()) co_return std::move(*line);
    // A read error ends the line search; bytes already buffered stay in buffer_.
    if (auto read = co_await read_more(); !read) co_return std::unexpected(read.error());
  }
}

// The non-blocking counterpart of next: nullopt means no complete line is buffered and nothing
// more can be read right now.
std::optional<LineStream::Line> LineStream::next_ready() {
  for (;;) {
    if (auto line = take_buffered()) return line;
    auto filled = fill_ready();
    if (!filled) return Line(std::unexpected(filled.error()));
    if (!*filled) return std::nullopt;
  }
}

// Hands over whatever is buffered, unsplit and without a UTF-8 check, and reads first only if the
// buffer is empty; an empty string means end of stream.
asio::awaitable<std::expected<std::string, std::string>> LineStream::next_bytes() {
  if (buffer_.empty() && !at_end_) {
    if (auto read = co_await read_more(); !read) co_return std::unexpected(read.error());
  }
  co_return std::exchange(buffer_, {});
}

std::expected<std::string, std::string> LineStream::bytes_ready() {
  for (;;) {
    auto filled = fill_ready();
    if (!filled) return std::unexpected(filled.error());
    // Stops once nothing more is ready or end is reached, and returns the buffer even when it is
    // empty.
    if (!*filled || at_end_) return std::exchange(buffer_, {});
  }
}

// Reads and throws away everything until end of file; a read error ends the drain quietly.
asio::awaitable<void> LineStream::discard_rest() {
  buffer_.clear();
  skipping_ = false;
  while (!at_end_) {
    if (auto read = co_await read_more(); !read) break;
    buffer_.clear();
  }
  buffer_.clear();
}

PipeWriters LineStream::watch_writers() {
  // A duplicate of the read end, numbered 3 or above and close-on-exec, lets PipeWriters poll for
  // hang-up without touching pipe_. If fcntl fails, it receives -1, and all_closed then reports
  // false.
  return PipeWriters(::fcntl(pipe_.native_handle(), F_DUPFD_CLOEXEC, 3));
}

// ----- ChildProcess

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(const ChildCommand& command) {
  // A NUL byte would silently cut the C string handed to posix_spawn, so the command is refused
  // before any pipe is made.
  bool nul = holds_nul(command.program.native()) || holds_nul(command.working_dir.native());
  for (const auto& text : command.args) nul = nul || holds_nul(text);
  for (const auto& text : command.env) nul = nul || holds_nul(text);
  if (nul) return std::unexpected(std::string(kNulInCommand));
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnSetup setup;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_actions;
  sigemptyset(&default_actions);
  sigaddset(&default_actions, SIGPIPE);
  // SETPGROUP with 0 makes the child lead a new group with its own id, so killpg(pid_) reaches it
  // and its descendants. The empty mask unblocks every signal in the child, and SIGPIPE returns to
  // its default action even if the parent ignores it.
  int rc = posix_spawnattr_setflags(&setup.attr,
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);  // group id = the child's id
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &default_actions);
  // The child reads end of file from stdin instead of sharing the parent's input.
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out->second.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err->second.get(), STDERR_FILENO);
  // An empty working_dir keeps the parent's current directory.
  if (rc == 0 && !command.working_dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir.c_str());
  }
  if (rc != 0) return std::unexpected(os_error(rc));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The child gets exactly command.env, so an empty list means no variables at all;
  // merge_environment and current_environment build a full one.
  for (const std::string& entry : command.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // PATH is searched only for a bare name, as a shell does; a name with a slash is used as given.
  const bool search_path = command.program.native().find('/') == std::string::npos;
  rc = search_path ? posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
                   : posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // On failure no child exists, and the UniqueFd destructors close all four pipe ends.
  if (rc != 0) return std::unexpected(os_error(rc));

  // The child is ours and not yet reaped, so its id cannot have been reused before this.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd the child could not be awaited, so it is killed and reaped here to leave
  // neither a running process nor a zombie.
  if (pidfd < 0) {
    const int error = errno;
    ::killpg(pid, SIGKILL);
    int status = 0;
    // The empty body just retries waitpid when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(error));
  }
  // The write ends close here; the child holds the only copies.
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, pidfd, out->first.release(), err->first.release(), command.max_line_bytes));
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int stdout_fd, int stderr_fd, std::size_t max_line_bytes)
    : pid_(pid),
      pidfd_(Runtime::instance().executor(), pidfd),
      stdout_(std::make_unique<LineStream>(stdout_fd, max_line_bytes)),
      stderr_(std::make_unique<LineStream>(stderr_fd, max_line_bytes)),
      // The system's table lives as long as the program: a non-owning pointer.
      table_(std::shared_ptr<const ProcessTable>(), &system_process_table()) {}

ChildProcess::~ChildProcess() = default;

// Returns an empty optional while the child runs. The status is cached because a pid can be reaped
// only once; reaping under mutex_ also keeps signal from sending to an id freed at that moment.
std::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_error(errno));
  if (r == 0) return std::optional<int>{};
  status_ = status;
  return status_;
}

// Checks before each wait, so an exit that happened before the pidfd wait began is not missed; the
// pidfd becomes readable when the child exits.
asio::awaitable<std::expected<int, std::string>> ChildProcess::wait() {
  for (;;) {
    auto ended = try_wait();
    if (!ended) co_return std::unexpected(ended.error());
    if (*ended) co_return **ended;
    std::error_code ec;
    co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation unwinds the awaiting coroutine instead of being returned as an error.
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return std::unexpected(ec.message());
  }
}

// Races wait against a timer for the deadline; the || operator cancels whichever loses.
asio::awaitable<std::optional<int>> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (wait() || timer.async_wait(asio::use_awaitable));
  // Index 1 means the timer finished first.
  if (first.index() == 1) co_return std::nullopt;
  auto& status = std::get<0>(first);
  if (status) co_return *status;
  // A failing query counts as "not yet": the deadline still decides.
  if (std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer rest(co_await asio::this_coro::executor, deadline);
    co_await rest.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

// killpg with signal 0 only probes: ESRCH means no process has this group id. Any other result
// goes to the process table, and a table error counts as alive.
bool ChildProcess::group_alive() const noexcept {
  if (::killpg(pid_, 0) != 0 && errno == ESRCH) return false;
  try {
    return group_has_live_member(pid_, *table_);
  } catch (const std::exception& e) {
    // The exchange makes only the first failure get logged.
    if (!table_failed_.exchange(true)) log_stop_problem(pid_, "cannot read the process table", e.what());
  } catch (...) {
    if (!table_failed_.exchange(true)) log_stop_problem(pid_, "cannot read the process table", "unknown error");
  }
  return true;  // cannot tell: assume something is left
}

void ChildProcess::signal(int signal) {
  std::lock_guard lock(mutex_);
  // Once the child is reaped its id may belong to another process, so nothing is sent.
  if (!status_) ::kill(pid_, signal);
}

void ChildProcess::signal_group(int signal) {
  std::lock_guard lock(mutex_);
  // While the child is unreaped its id cannot be reused, so the group is signalled; after that
  // only if members remain.
  if (status_ && !group_alive()) return;
  ::killpg(pid_, signal);
}

// Replaces the table that group_alive reads.
void ChildProcess::use_process_table(std::shared_ptr<const ProcessTable> table) { table_ = std::move(table); }

// Runs on the exit path of the program: nothing here may throw past it, and whatever goes wrong
// on the way, the group still gets its SIGKILL.
asio::awaitable<void> ChildProcess::stop_group(std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  signal_group(SIGTERM);
  const auto deadline = Clock::now() + grace;
  std::optional<int> ended;
  try {
    ended = co_await wait_until(deadline);
    // The child may end at SIGTERM while a process of its group ignores it.
    while (ended && group_alive() && Clock::now() < deadline) {
      // Sleeps no longer than the time left to the deadline.
      co_await sleep_for(std::min<Clock::duration>(kGroupPoll, deadline - Clock::now()));
    }
  } catch (const std::exception& e) {
    log_stop_problem(pid_, "waiting for the group failed", e.what());
  }
  // Also when the scan saw nothing left: a member that a failed read hid still ends here. An id
  // that still names a group (zombies included) cannot have been reused, and zombies ignore it.
  {
    std::lock_guard lock(mutex_);
    if (!status_ || ::killpg(pid_, 0) == 0) ::killpg(pid_, SIGKILL);
  }
  try {
    // If the end was not seen in time, the SIGKILL above lets this reap the child now.
    if (!ended) (void)co_await wait();
    const auto settle = Clock::now() + kKilledGroupWait;
    while (group_alive() && Clock::now() < settle) co_await sleep_for(10ms);
  } catch (const std::exception& e) {
    log_stop_problem(pid_, "waiting for the killed group failed", e.what());
  }
}

// ----- helpers

std::string describe_exit_status(int wait_status) {
  // For example, exit code 3 gives "exit status: 3", and death by signal 9 gives "signal: 9
  // (SIGKILL)"; a stopped or continued status falls through to the raw number.
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    if (abbrev != nullptr) text += " (SIG" + std::string(abbrev) + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status);
}

// Drops base entries whose name matches an override key, then appends every override in order.
// Base {"A=1","B=2"} with override {"A","9"} gives {"B=2","A=9"}; an entry without '=' uses its
// whole text as the name.
std::vector<std::string> merge_environment(const std::vector<std::string>& base,
                                           const std::vector<std::pair<std::string, std::string>>& overrides) {
  const auto overridden = [&](const std::string& entry) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    for (const auto& [key, value] : overrides) {
      if (key == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (const std::string& entry : base) {
    if (!overridden(entry)) env.push_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  // Tolerates a null environ, giving an empty list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace wexel
