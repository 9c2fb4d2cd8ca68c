// The runner's tasks on the asynchronous run time: the install through the installer child
// and the version probe of a local interpreter. Both watch their child through a process
// file descriptor, so no thread blocks on a child or on its output.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "commands.h"
#include "child_start.h"
#include "wexel/child_process.h"
#include "wexel/utf8.h"
#include "messages.h"
#include "progress.h"

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace python_runner {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
/// A longer installer line is a broken stream, not something to buffer without end.
constexpr std::size_t kMaxLine = 1 << 20;
/// How much of the installer's error output is kept for the failure message.
constexpr std::size_t kMaxErrorText = 1 << 20;
constexpr auto kProbeLimit = 10s;

/// Reads whatever `fd` holds right now without waiting; true at the end of the stream.
bool read_available(int fd, std::string& into, std::size_t limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (into.size() < limit) into.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(n), limit - into.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

/// A child being watched: its exit is seen through a process file descriptor when the
/// system has them, else by polling.
class WatchedChild {
 public:
  WatchedChild(asio::any_io_executor ex, pid_t pid) : pid_(pid), pidfd_(ex), poll_(ex) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) pidfd_.assign(fd);
  }

  pid_t pid() const { return pid_; }

  /// The wait status once the child has ended; nothing when waiting for it failed. The
  /// status is kept: a wait that loses a race with another operation has still reaped.
  asio::awaitable<std::optional<int>> wait() {
    for (;;) {
      if (status_) co_return status_;
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        co_return status;
      }
      if (r < 0 && errno != EINTR) co_return std::nullopt;
      if (r < 0) continue;
      if (pidfd_.is_open()) {
        auto [ec] = co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow);
        if (ec == asio::error::operation_aborted) co_return std::nullopt;
      } else {
        poll_.expires_after(20ms);
        auto [ec] = co_await poll_.async_wait(kNoThrow);
        if (ec == asio::error::operation_aborted) co_return std::nullopt;
      }
    }
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
  asio::posix::stream_descriptor pidfd_;
  asio::steady_timer poll_;
};

/// Keeps reading `stream` into `text` (up to `limit`, the rest dropped) until it ends or
/// `stop` is set and the pending read is cancelled; keeps a child from stalling on a full pipe.
asio::awaitable<void> drain(asio::posix::stream_descriptor& stream, std::string& text, std::size_t limit,
                            const bool& stop) {
  char chunk[8192];
  while (!stop) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kNoThrow);
    if (text.size() < limit) text.append(chunk, std::min(n, limit - text.size()));
    if (ec) co_return;
  }
}

/// The fired-or-dropped cancel signal of one install; lives on the install's strand.
struct CancelSignal {
  explicit CancelSignal(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool fired = false;
};

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

/// Unicode white space at both ends removed.
std::string trim_unicode(std::string_view text) {
  // The multi-byte white space characters of Unicode, as UTF-8.
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                                "\u3000"};
  const auto strip_one = [&](bool front) {
    if (text.empty()) return false;
    const char c = front ? text.front() : text.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      front ? text.remove_prefix(1) : text.remove_suffix(1);
      return true;
    }
    for (std::string_view w : kWide) {
      if (front ? text.starts_with(w) : text.ends_with(w)) {
        front ? text.remove_prefix(w.size()) : text.remove_suffix(w.size());
        return true;
      }
    }
    return false;
  };
  while (strip_one(true)) {
  }
  while (strip_one(false)) {
  }
  return std::string(text);
}

/// Applies one installer output line to the status.
void handle_line(const RunnerApp& app, ProgressTracker& progress, std::string_view line) {
  if (auto update = progress.apply(line)) {
    set_phase(app, std::move(update->phase), update->percent, update->downloaded, update->total, std::nullopt);
  }
}

/// The install once the lock is held, on the install's own strand.
asio::awaitable<PythonRunnerSnapshot> run_install(RunnerApp app, std::optional<std::string> url_argument) {
  const auto finish = [&](auto&&... phase_args) {
    set_phase(app, std::forward<decltype(phase_args)>(phase_args)...);
    return snapshot(*app.state);
  };

  const std::optional<RunnerContext> context = copy_context(*app.state);
  if (!context || !context->downloadable) {
    co_return finish("error", std::nullopt, std::nullopt, std::nullopt, std::string(messages::kNoDownloads));
  }
  std::optional<std::string> custom_url;
  if (url_argument) {
    std::string trimmed = trim_unicode(*url_argument);
    if (!trimmed.empty()) custom_url = std::move(trimmed);
  }
  const std::string url = custom_url ? *custom_url : default_url(*context);
  if (wexel::holds_nul(url)) {
    co_return finish("error", std::nullopt, std::nullopt, std::nullopt, std::string(messages::kUrlHoldsNul));
  }
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    co_return finish("error", std::nullopt, std::nullopt, std::nullopt, std::string(messages::kBadScheme));
  }
  const fs::path destination = custom_url ? custom_destination(*context, *custom_url) : default_destination(*context);
  const fs::path runner = destination / context->target.runner;

  set_phase(app, "downloading", std::uint8_t{0}, std::uint64_t{0}, std::nullopt, std::nullopt);

  std::vector<std::string> args = {(context->engine_dir / "install-python-runner.mjs").native(),
                                   "--url", url, "--destination", destination.native(), "--runner",
                                   context->target.runner, "--progress", "true"};
  if (!custom_url) {
    args.push_back("--sha256");
    args.push_back(context->target.sha256);
  }
  auto started = start_child(context->node, args);
  if (!started) {
    co_return finish("error", std::nullopt, std::nullopt, std::nullopt, clip_message(started.error()));
  }

  const auto ex = co_await asio::this_coro::executor;
  WatchedChild child(ex, started->pid);
  asio::posix::stream_descriptor out(ex, started->stdout_fd);
  asio::posix::stream_descriptor err(ex, started->stderr_fd);

  auto cancel = std::make_shared<CancelSignal>(ex);
  // Kept here when the slot is marked: the install then runs on and cannot be cancelled.
  std::optional<CancelSender> unstored;
  {
    CancelSender sender([ex, weak = std::weak_ptr<CancelSignal>(cancel)] {
      asio::post(ex, [weak] {
        if (auto signal = weak.lock()) {
          signal->fired = true;
          signal->timer.cancel();
        }
      });
    });
    auto slot = app.state->cancel.lock();
    if (slot.poisoned()) {
      unstored = std::move(sender);
    } else {
      *slot = std::move(sender);
    }
  }

  ProgressTracker progress;
  std::string error_text;
  bool stop_error_drain = false;
  std::optional<int> exit_status;

  const auto main_loop = [&]() -> asio::awaitable<void> {
    std::string pending;
    bool output_open = true;
    bool discard_output = false;  // after a broken stream, output is read but not used
    const auto read_line = [&]() -> asio::awaitable<std::pair<asio::error_code, std::size_t>> {
      auto [ec, n] = co_await asio::async_read_until(out, asio::dynamic_buffer(pending, kMaxLine), '\n', kNoThrow);
      co_return std::pair{ec, n};
    };
    const auto wait_cancel = [&]() -> asio::awaitable<void> {
      if (!cancel->fired) co_await cancel->timer.async_wait(kNoThrow);
    };
    const auto take_line = [&](std::size_t n) {
      std::string line = pending.substr(0, n - 1);
      pending.erase(0, n);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    };
    const auto stream_failed = [&](const std::string& why) {
      std::fprintf(stderr, "[python-runner] progress stream failed: %s\n", why.c_str());
      discard_output = true;
    };
    const auto use_line = [&](const std::string& line) {
      if (discard_output) return;
      if (!wexel::is_valid_utf8(line)) return stream_failed("stream did not contain valid UTF-8");
      handle_line(app, progress, line);
    };

    for (;;) {
      if (output_open) {
        auto result = co_await (read_line() || child.wait() || wait_cancel());
        if (result.index() == 0) {
          auto [ec, n] = std::get<0>(result);
          if (!ec) {
            use_line(take_line(n));
          } else if (ec == asio::error::eof) {
            if (!pending.empty()) use_line(std::exchange(pending, {}));
            output_open = false;
          } else {
            if (!discard_output) stream_failed(ec == asio::error::not_found ? "line too long" : ec.message());
            pending.clear();  // keep reading so the installer never stalls on a full pipe
          }
          continue;
        }
        if (result.index() == 1) {
          exit_status = std::get<1>(result);
          // Lines the installer wrote before it ended are all in the pipe: take them too.
          const bool at_end = read_available(out.native_handle(), pending, kMaxLine);
          for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) use_line(take_line(nl + 1));
          if (at_end && !pending.empty()) use_line(std::exchange(pending, {}));
          co_return;
        }
      } else {
        auto result = co_await (child.wait() || wait_cancel());
        if (result.index() == 0) {
          exit_status = std::get<0>(result);
          co_return;
        }
      }
      // The cancel signal: SIGTERM to the installer's whole group, SIGKILL to the installer.
      ::killpg(child.pid(), SIGTERM);
      ::kill(child.pid(), SIGKILL);
      co_await child.wait();
      exit_status.reset();
      co_return;
    }
  };
  const auto error_drain = [&]() -> asio::awaitable<void> {
    co_await drain(err, error_text, kMaxErrorText, stop_error_drain);
  };
  const auto run_and_stop_drain = [&]() -> asio::awaitable<void> {
    co_await main_loop();
    stop_error_drain = true;
    err.cancel();
  };
  bool cancelled = false;
  {
    co_await (run_and_stop_drain() && error_drain());
    cancelled = !exit_status.has_value();
  }
  {
    auto slot = app.state->cancel.lock();
    if (!slot.poisoned()) slot->reset();
  }

  const std::uint64_t downloaded = progress.downloaded();
  const std::optional<std::uint64_t> total = progress.total();
  if (cancelled) {
    co_return finish("idle", std::nullopt, std::nullopt, std::nullopt, std::string(messages::kCancelled));
  }
  if (WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0 && is_regular_file_at(runner)) {
    const std::string source = custom_url ? "url" : "default";
    auto written = write_config(context->user_data_dir,
                                RunnerConfig{.source = source, .url = custom_url, .path = std::nullopt, .runner = runner});
    if (!written) co_return finish("error", std::nullopt, std::nullopt, std::nullopt, clip_message(written.error()));
    bool restart = true;
    {
      auto tracked = app.state->tracked.lock();
      if (!tracked.poisoned()) {
        tracked->source = source;
        tracked->configured_url = custom_url;
        tracked->configured_runner = runner;
        restart = !tracked->active_runner || !same_path(*tracked->active_runner, runner);
      }
    }
    co_return finish("ready", std::nullopt, downloaded, total,
                     std::string(restart ? messages::kInstalledRestart : messages::kInstalledReady));
  }
  // Whatever the installer left unread on its error output is in the pipe now.
  read_available(err.native_handle(), error_text, kMaxErrorText);
  std::string message;
  if (wexel::is_valid_utf8(error_text) && !is_blank(error_text)) {
    message = error_text;
  } else {
    std::string pattern(messages::kInstallerExited);
    message = pattern.replace(pattern.find("{}"), 2, installer_exit_text(*exit_status));
  }
  co_return finish("error", std::nullopt, std::nullopt, std::nullopt, clip_message(message));
}

/// Holds the install lock for the life of one install, whichever way it ends.
struct InstallLockHold {
  PythonRunnerState* state;
  ~InstallLockHold() { state->install_lock.release(); }
};

asio::awaitable<void> acquire_install_lock(PythonRunnerState& state) {
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&state, ex](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        state.install_lock.acquire([ex, shared] { asio::post(ex, [shared] { (*shared)(); }); });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<PythonRunnerSnapshot> install(RunnerApp app, std::optional<std::string> url) {
  co_await acquire_install_lock(*app.state);
  InstallLockHold hold{app.state.get()};
  // One strand per install: its output, error drain and cancel signal never run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_install(app, std::move(url)), asio::use_awaitable);
}

asio::awaitable<PythonRunnerSnapshot> python_runner_download(RunnerApp app, std::optional<std::string> url) {
  co_return co_await install(std::move(app), std::move(url));
}

asio::awaitable<std::optional<std::string>> validate_local(fs::path path) {
  if (!is_absolute_regular_file(path)) co_return std::string(messages::kPathNotFile);

  auto started = start_child(path, {"-c", "import sys; print(f'{sys.version_info.major}.{sys.version_info.minor}')"});
  if (!started) co_return started.error();

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto probe = [&]() -> asio::awaitable<std::optional<std::string>> {
    const auto ex = co_await asio::this_coro::executor;
    WatchedChild child(ex, started->pid);
    asio::posix::stream_descriptor out(ex, started->stdout_fd);
    asio::posix::stream_descriptor err(ex, started->stderr_fd);
    asio::steady_timer limit(ex, kProbeLimit);

    std::string printed, ignored;
    bool stop = false;
    std::optional<int> status;
    const auto run = [&]() -> asio::awaitable<void> {
      status = co_await child.wait();
      stop = true;
      out.cancel();
      err.cancel();
    };
    auto result = co_await ((run() && drain(out, printed, 1 << 16, stop) && drain(err, ignored, 0, stop)) ||
                            limit.async_wait(kNoThrow));
    if (result.index() == 1) {
      ::killpg(child.pid(), SIGKILL);
      co_await child.wait();
      std::string pattern(messages::kProbeTimedOut);
      co_return pattern.replace(pattern.find("{}"), 2, std::to_string(kProbeLimit.count()));
    }
    if (!status) co_return std::string("could not wait for the selected Python");
    read_available(out.native_handle(), printed, 1 << 16);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) co_return std::string(messages::kNotStarted);
    const std::string stripped = trim_unicode(utf8_lossy(printed));
    if (accepts_python_version(stripped)) co_return std::nullopt;
    std::string pattern(messages::kTooOld);
    co_return pattern.replace(pattern.find("{}"), 2, stripped);
  };
  co_return co_await asio::co_spawn(strand, probe(), asio::use_awaitable);
}

asio::awaitable<PythonRunnerSnapshot> python_runner_use_local(RunnerApp app, std::string path) {
  const auto fail = [&](std::string message) {
    set_phase(app, "error", std::nullopt, std::nullopt, std::nullopt, clip_message(message));
    return snapshot(*app.state);
  };
  if (wexel::holds_nul(path)) co_return fail(std::string(messages::kPathHoldsNul));
  if (auto problem = co_await validate_local(path)) co_return fail(std::move(*problem));

  const std::optional<RunnerContext> context = copy_context(*app.state);
  if (!context) co_return fail(std::string(messages::kRunnerUnavailable));
  const fs::path chosen(path);
  if (auto written = write_config(context->user_data_dir,
                                  RunnerConfig{.source = "local", .url = std::nullopt, .path = path, .runner = chosen});
      !written) {
    co_return fail(written.error());
  }
  bool restart = true;
  {
    auto tracked = app.state->tracked.lock();
    if (!tracked.poisoned()) {
      restart = !tracked->active_runner || !same_path(*tracked->active_runner, chosen);
      tracked->source = "local";
      tracked->configured_url.reset();
      tracked->configured_runner = chosen;
    }
  }
  set_phase(app, "ready", std::nullopt, std::nullopt, std::nullopt,
            std::string(restart ? messages::kRestartToUse : messages::kLocalInUse));
  co_return snapshot(*app.state);
}

}  // namespace python_runner
