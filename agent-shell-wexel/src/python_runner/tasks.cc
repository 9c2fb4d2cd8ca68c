// The runner's tasks on the asynchronous run time: the install through the installer child
// and the version probe of a local interpreter, both started and watched as
// `wexel::ChildProcess`, so no thread blocks on a child or on its output.

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "commands.h"
#include "wexel/child_process.h"
#include "wexel/runtime.h"
#include "wexel/text.h"
#include "wexel/utf8.h"
#include "messages.h"
#include "progress.h"

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace python_runner {
namespace {

/// A longer installer line is a broken stream, not something to buffer without end.
constexpr std::size_t kMaxLine = 1 << 20;
/// How much of the installer's error output is kept for the failure message.
constexpr std::size_t kMaxErrorText = 1 << 20;
constexpr auto kProbeLimit = 10s;
/// How much of the version probe's output is looked at.
constexpr std::size_t kMaxProbeOutput = 1 << 16;

/// The runner's children run in this program's environment and directory; an installer line
/// longer than this is a broken stream, not something to buffer.
wexel::ChildCommand runner_command(const fs::path& program, std::vector<std::string> args) {
  return {.program = program, .args = std::move(args), .working_dir = {}, .env = wexel::current_environment(),
          .max_line_bytes = kMaxLine};
}

/// Keeps the start of a child's output: `bytes` are added while `text` is under `limit`.
void append_up_to(std::string& text, std::string_view bytes, std::size_t limit) {
  if (text.size() < limit) text.append(bytes.substr(0, limit - text.size()));
}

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
    co_return finish(Phase::Error, std::nullopt, std::nullopt, std::nullopt, std::string(messages::kNoDownloads));
  }
  std::optional<std::string> custom_url;
  if (url_argument) {
    std::string trimmed = trim_unicode(*url_argument);
    if (!trimmed.empty()) custom_url = std::move(trimmed);
  }
  const std::string url = custom_url ? *custom_url : default_url(*context);
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    co_return finish(Phase::Error, std::nullopt, std::nullopt, std::nullopt, std::string(messages::kBadScheme));
  }
  // The installer would be handed only the part before a NUL.
  if (wexel::holds_nul(url)) {
    co_return finish(Phase::Error, std::nullopt, std::nullopt, std::nullopt, std::string(messages::kUrlHoldsNul));
  }
  const fs::path destination = custom_url ? custom_destination(*context, *custom_url) : default_destination(*context);
  const fs::path runner = destination / context->target.runner;

  set_phase(app, Phase::Downloading, std::uint8_t{0}, std::uint64_t{0}, std::nullopt, std::nullopt);

  std::vector<std::string> args = {(context->engine_dir / "install-python-runner.mjs").native(),
                                   "--url", url, "--destination", destination.native(), "--runner",
                                   context->target.runner, "--progress", "true"};
  if (!custom_url) {
    args.push_back("--sha256");
    args.push_back(context->target.sha256);
  }
  auto started = wexel::ChildProcess::start(runner_command(context->node, std::move(args)));
  if (!started) {
    co_return finish(Phase::Error, std::nullopt, std::nullopt, std::nullopt, wexel::clip_text(started.error()));
  }
  wexel::ChildProcess& child = **started;
  const std::unique_ptr<wexel::LineStream> out = child.take_stdout();
  const std::unique_ptr<wexel::LineStream> err = child.take_stderr();

  auto cancel = std::make_shared<wexel::CancelSignal>();
  // Kept here when the slot is marked: the install then runs on and cannot be cancelled.
  std::optional<CancelSender> unstored;
  {
    CancelSender sender([weak = std::weak_ptr<wexel::CancelSignal>(cancel)] {
      if (auto signal = weak.lock()) signal->fire();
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
  std::optional<int> exit_status;
  bool discard_output = false;  // after a broken stream, output is read but not used
  // Applies one line of the installer's output; false once the output has ended.
  const auto use = [&](const wexel::LineStream::Line& line) {
    const auto stream_failed = [&](const std::string& why) {
      if (!discard_output) std::fprintf(stderr, "[python-runner] progress stream failed: %s\n", why.c_str());
      discard_output = true;
    };
    if (!line) {
      stream_failed(line.error());
    } else if (!*line) {
      return false;
    } else if ((*line)->cut) {
      stream_failed("line too long");
    } else if (!discard_output) {
      handle_line(app, progress, (*line)->text);
    }
    return true;
  };

  const auto main_loop = [&]() -> asio::awaitable<void> {
    bool output_open = true;
    for (;;) {
      if (output_open) {
        auto result = co_await (out->next() || child.wait() || cancel->wait());
        if (result.index() == 0) {
          output_open = use(std::get<0>(result));
          continue;
        }
        if (result.index() == 1) {
          const auto& status = std::get<1>(result);
          if (status) exit_status = *status;
          // Lines the installer wrote before it ended are all in the pipe: take them too.
          while (auto line = out->next_ready()) {
            if (!use(*line)) break;
          }
          co_return;
        }
      } else {
        auto result = co_await (child.wait() || cancel->wait());
        if (result.index() == 0) {
          if (std::get<0>(result)) exit_status = *std::get<0>(result);
          co_return;
        }
      }
      // The cancel signal: SIGTERM to the installer's whole group, SIGKILL to the installer.
      child.signal_group(SIGTERM);
      child.signal(SIGKILL);
      (void)co_await child.wait();
      exit_status.reset();
      co_return;
    }
  };
  // The error output is read all along, so the installer never stalls on a full pipe, until
  // the installer's outcome is known (a process it left behind may keep the pipe open).
  wexel::CancelSignal outcome_known;
  const auto run = [&]() -> asio::awaitable<void> {
    co_await main_loop();
    outcome_known.fire();
  };
  const auto error_drain = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto next = co_await (err->next_bytes() || outcome_known.wait());
      if (next.index() == 1) co_return;
      const auto& bytes = std::get<0>(next);
      if (!bytes || bytes->empty()) co_return;
      append_up_to(error_text, *bytes, kMaxErrorText);
    }
  };
  co_await (run() && error_drain());
  const bool cancelled = !exit_status.has_value();
  {
    auto slot = app.state->cancel.lock();
    if (!slot.poisoned()) slot->reset();
  }

  const std::uint64_t downloaded = progress.downloaded();
  const std::optional<std::uint64_t> total = progress.total();
  if (cancelled) {
    co_return finish(Phase::Idle, std::nullopt, std::nullopt, std::nullopt, std::string(messages::kCancelled));
  }
  if (WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0 && is_regular_file_at(runner)) {
    const std::string source = custom_url ? "url" : "default";
    auto written = write_config(context->user_data_dir,
                                RunnerConfig{.source = source, .url = custom_url, .path = std::nullopt, .runner = runner});
    if (!written) co_return finish(Phase::Error, std::nullopt, std::nullopt, std::nullopt, wexel::clip_text(written.error()));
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
    co_return finish(Phase::Ready, std::nullopt, downloaded, total,
                     std::string(restart ? messages::kInstalledRestart : messages::kInstalledReady));
  }
  // Whatever the installer left unread on its error output is in the pipe now.
  if (auto rest = err->bytes_ready()) append_up_to(error_text, *rest, kMaxErrorText);
  std::string message;
  if (wexel::is_valid_utf8(error_text) && !is_blank(error_text)) {
    message = error_text;
  } else {
    std::string pattern(messages::kInstallerExited);
    message = pattern.replace(pattern.find("{}"), 2, installer_exit_text(*exit_status));
  }
  co_return finish(Phase::Error, std::nullopt, std::nullopt, std::nullopt, wexel::clip_text(message));
}

}  // namespace

asio::awaitable<PythonRunnerSnapshot> install(RunnerApp app, std::optional<std::string> url) {
  const auto one_install_at_a_time = co_await app.state->install_lock.lock();
  // One strand per install: its output, error drain and cancel signal never run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_install(app, std::move(url)), asio::use_awaitable);
}

asio::awaitable<PythonRunnerSnapshot> python_runner_download(RunnerApp app, std::optional<std::string> url) {
  co_return co_await install(std::move(app), std::move(url));
}

asio::awaitable<std::expected<void, std::string>> validate_local(fs::path path) {
  if (!is_absolute_regular_file(path)) co_return std::unexpected(std::string(messages::kPathNotFile));

  auto started = wexel::ChildProcess::start(
      runner_command(path, {"-c", "import sys; print(f'{sys.version_info.major}.{sys.version_info.minor}')"}));
  if (!started) co_return std::unexpected(started.error());

  // One strand: the waits below share the probe's state.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto probe = [&]() -> asio::awaitable<std::expected<void, std::string>> {
    wexel::ChildProcess& child = **started;
    const std::unique_ptr<wexel::LineStream> out = child.take_stdout();
    const std::unique_ptr<wexel::LineStream> err = child.take_stderr();
    std::string printed;
    const auto read_all = [&](wexel::LineStream& stream, bool kept) -> asio::awaitable<void> {
      for (;;) {
        auto bytes = co_await stream.next_bytes();
        if (!bytes || bytes->empty()) co_return;
        if (kept) append_up_to(printed, *bytes, kMaxProbeOutput);
      }
    };
    std::optional<int> status;
    const auto run = [&]() -> asio::awaitable<void> {
      if (auto ended = co_await child.wait()) status = *ended;
    };
    // The interpreter's end decides, not its pipes: a process it left behind may hold them.
    const auto watch = [&]() -> asio::awaitable<void> {
      auto first = co_await (run() || (read_all(*out, true) && read_all(*err, false)));
      if (first.index() == 1) co_await run();
    };
    auto result = co_await (watch() || wexel::sleep_for(kProbeLimit));
    if (result.index() == 1) {
      child.signal_group(SIGKILL);
      (void)co_await child.wait();
      std::string pattern(messages::kProbeTimedOut);
      co_return std::unexpected(pattern.replace(pattern.find("{}"), 2, std::to_string(kProbeLimit.count())));
    }
    if (!status) co_return std::unexpected(std::string("could not wait for the selected Python"));
    if (auto rest = out->bytes_ready()) append_up_to(printed, *rest, kMaxProbeOutput);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) co_return std::unexpected(std::string(messages::kNotStarted));
    const std::string stripped = trim_unicode(wexel::lossy_utf8(printed));
    if (accepts_python_version(stripped)) co_return std::expected<void, std::string>{};
    std::string pattern(messages::kTooOld);
    co_return std::unexpected(pattern.replace(pattern.find("{}"), 2, stripped));
  };
  co_return co_await asio::co_spawn(strand, probe(), asio::use_awaitable);
}

asio::awaitable<PythonRunnerSnapshot> python_runner_use_local(RunnerApp app, std::string path) {
  const auto fail = [&](std::string message) {
    set_phase(app, Phase::Error, std::nullopt, std::nullopt, std::nullopt, wexel::clip_text(message));
    return snapshot(*app.state);
  };
  if (auto usable = co_await validate_local(path); !usable) co_return fail(std::move(usable.error()));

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
  set_phase(app, Phase::Ready, std::nullopt, std::nullopt, std::nullopt,
            std::string(restart ? messages::kRestartToUse : messages::kLocalInUse));
  co_return snapshot(*app.state);
}

}  // namespace python_runner
