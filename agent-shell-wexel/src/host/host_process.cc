#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>

#include "diagnostics.h"
#include "host.h"
#include "user_data_dir.h"
#include "wexel/origin.h"
#include "wexel/runtime.h"
#include "wexel/utf8.h"

namespace node_host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kStderrDrainWait = 500ms;
constexpr std::string_view kEchoPrefix = "[node-host] ";
constexpr std::string_view kNodeLog = "host-node.log";

/// What the stdout reader tells the launch first: a readiness record, an error text, or that
/// the output ended. Later messages find the one-slot channel full and are dropped.
/// (A struct, not a bare variant, so that racing it with `||` keeps it one alternative.)
struct OutputEnded {};
struct ReadyMessage {
  std::variant<ReadyRecord, std::string, OutputEnded> value;
};
using ReadyChannel = asio::experimental::concurrent_channel<void(std::error_code, ReadyMessage)>;

/// Writes one echoed host line to this program's own output, saying so when the line was cut.
/// A failed write (say, our own output is a closed pipe) is dropped: the reader must keep
/// serving the launch. Run-time threads have SIGPIPE blocked, so such a write fails with EPIPE.
void echo_line(int fd, const wexel::OutputLine& line) {
  std::string text;
  text.reserve(kEchoPrefix.size() + line.text.size() + 64);
  text.append(kEchoPrefix).append(line.text);
  if (line.cut) text.append(" [line cut: longer than ").append(std::to_string(wexel::kMaxLineBytes)).append(" bytes]");
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE) {
        // Take the pending SIGPIPE of this thread so that it never fires.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        const timespec no_wait{0, 0};
        ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
      }
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// Reads the host's standard output until it ends: echoes every line and passes readiness
/// lines (each one, also after the first), a read failure and the end on to the launch.
asio::awaitable<void> read_host_stdout(std::unique_ptr<wexel::LineStream> lines, std::shared_ptr<ReadyChannel> ready,
                                       std::shared_ptr<RecentLines> recent, fs::path log_dir) {
  for (;;) {
    auto line = co_await lines->next();
    if (!line) {
      append_diag(log_dir, kNodeLog, "stdout error: " + line.error());
      ready->try_send(std::error_code{}, ReadyMessage{line.error()});
      co_return;
    }
    if (!*line) break;
    echo_line(STDOUT_FILENO, **line);
    recent->remember((*line)->text);
    append_diag(log_dir, kNodeLog, (*line)->text);
    if (auto record = ReadyRecord::from_line((*line)->text)) {
      if (*record) {
        ready->try_send(std::error_code{}, ReadyMessage{std::move(**record)});
      } else {
        ready->try_send(std::error_code{}, ReadyMessage{std::move(record->error())});
      }
    }
  }
  ready->try_send(std::error_code{}, ReadyMessage{OutputEnded{}});
}

/// Reads the host's standard error until it ends, a read fails or a line is not UTF-8,
/// echoing every line; then fires `drained`.
asio::awaitable<void> read_host_stderr(std::unique_ptr<wexel::LineStream> lines,
                                       std::shared_ptr<wexel::CancelSignal> drained, std::shared_ptr<RecentLines> recent,
                                       fs::path log_dir) {
  for (;;) {
    auto line = co_await lines->next();
    if (!line || !*line) break;
    echo_line(STDERR_FILENO, **line);
    recent->remember((*line)->text);
    append_diag(log_dir, kNodeLog, (*line)->text);
  }
  drained->fire();
}

/// Waits up to `limit` for the error output to drain, so that the host's last words are
/// echoed before the failure is reported.
asio::awaitable<void> await_drained(wexel::CancelSignal& drained, std::chrono::milliseconds limit) {
  co_await (drained.wait() || wexel::sleep_for(limit));
}

std::expected<void, std::string> create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 before the umask; an existing directory is fine
  if (ec) return std::unexpected(ec.message());
  return {};
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

using Launch = std::expected<std::shared_ptr<HostProcess>, std::string>;

}  // namespace

HostProcess::HostProcess(std::shared_ptr<wexel::ChildProcess> child, HostUrl url, std::chrono::milliseconds stop_grace)
    : child_(std::move(child)), url_(std::move(url)), stop_grace_(stop_grace) {}

HostProcess::~HostProcess() {
  // Nobody stopped it (only tests get here): the group must not outlive its owner.
  if (child_) child_->signal_group(SIGKILL);
}

asio::awaitable<std::expected<std::shared_ptr<HostProcess>, std::string>> HostProcess::launch(
    DesktopConfig config, ResourceDir resource_dir, HostTimings timings, RunnerChoice choose_runner) {
  auto host = co_await launch_inner(config, resource_dir, timings, choose_runner);
  if (!host) record_launch_failure(host.error());
  co_return host;
}

asio::awaitable<std::expected<std::shared_ptr<HostProcess>, std::string>> HostProcess::launch_inner(
    const DesktopConfig& config, const ResourceDir& resource_dir, HostTimings timings,
    const RunnerChoice& choose_runner) {
  if (!resource_dir) co_return std::unexpected(resource_dir.error());
  // Looks for the packaged Python before anything is created.
  auto paths = HostPaths::resolve(*resource_dir, config);
  if (!paths) co_return std::unexpected(paths.error());

  auto user_data_dir = appctx::user_data_dir(config);
  if (!user_data_dir) co_return std::unexpected(user_data_dir.error());
  if (auto made = create_dir_all(*user_data_dir); !made) co_return std::unexpected(made.error());
  const fs::path tmp_dir = *user_data_dir / "sidecar" / "tmp";
  if (auto made = create_dir_all(tmp_dir); !made) co_return std::unexpected(made.error());

  const std::optional<fs::path> runner = choose_runner ? choose_runner(*paths, *user_data_dir) : std::nullopt;
  write_diag(*user_data_dir, "host-spawn.txt", host_spawn_text(*paths));

  std::vector<std::pair<std::string, std::string>> env = {
      {"APP_FLAVOR", config.app_slug},
      {"VITE_APP_FLAVOR", config.app_slug},
      {"VELLMAR_BS_HOST", "127.0.0.1"},
      {"VELLMAR_BS_PORT", "0"},  // the host picks a free port and reports it
      {"VELLMAR_WEB_DIST", paths->web_dist.native()},
      {"VELLMAR_USER_DATA_DIR", user_data_dir->native()},
      {"TMPDIR", tmp_dir.native()},
      {"TMP", tmp_dir.native()},
      {"TEMP", tmp_dir.native()},
      {"TAVRIX_HOST_PARENT_PID", std::to_string(::getpid())},
      {"TAVRIX_SIDECAR_PYTHON", paths->sidecar_python.native()},
  };
  if (const fs::path proxy = paths->engine_dir / "tavrix-egress-proxy"; path_exists(proxy)) {
    env.emplace_back("TAVRIX_EGRESS_PROXY_BIN", proxy.native());
  }
  if (const fs::path helper = paths->engine_dir / "win-spawn-helper/win-spawn-helper.exe"; path_exists(helper)) {
    env.emplace_back("VELLMAR_WIN_SPAWN_HELPER", helper.native());
  }
  if (runner) env.emplace_back("TAVRIX_PYTHON", runner->native());

  const wexel::ChildCommand command{
      .program = paths->node,
      .args = {paths->server.native()},
      .working_dir = paths->app_dist,
      .env = wexel::merge_environment(wexel::current_environment(), env),
  };
  auto started = wexel::ChildProcess::start(command);
  if (!started) {
    co_return std::unexpected("failed to start Node host with " + wexel::display_path(paths->node) + ": " +
                           started.error());
  }
  std::shared_ptr<wexel::ChildProcess> child = std::move(*started);
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  if (!out) {
    child->signal_group(SIGKILL);
    co_return std::unexpected("Node host stdout was not piped");
  }
  if (!err) {
    child->signal_group(SIGKILL);
    co_return std::unexpected("Node host stderr was not piped");
  }

  wexel::Runtime& runtime = wexel::Runtime::instance();
  auto ready = std::make_shared<ReadyChannel>(runtime.executor(), 1);
  auto drained = std::make_shared<wexel::CancelSignal>();
  auto recent = std::make_shared<RecentLines>();
  // The readers outlive a launch: they echo and log the host's output until its pipes end.
  runtime.spawn(read_host_stdout(std::move(out), ready, recent, *user_data_dir));
  runtime.spawn(read_host_stderr(std::move(err), drained, recent, *user_data_dir));

  auto wait = [&]() -> asio::awaitable<Launch> {
    asio::steady_timer give_up(co_await asio::this_coro::executor, timings.ready_wait);
    auto first = co_await (ready->async_receive(asio::use_awaitable) || child->wait() ||
                           give_up.async_wait(asio::use_awaitable));
    switch (first.index()) {
      case 0: {
        auto& message = std::get<0>(first).value;
        if (auto* error = std::get_if<std::string>(&message)) {
          // The host said something we cannot use; a host left running would keep the data
          // store locked against the next launch.
          child->signal_group(SIGKILL);
          co_return std::unexpected(std::move(*error));
        }
        if (std::holds_alternative<OutputEnded>(message)) {
          co_await await_drained(*drained, kStderrDrainWait);
          child->signal_group(SIGKILL);
          co_return std::unexpected(recent->format_host_exit("Node host exited before reporting readiness"));
        }
        const ReadyRecord& record = std::get<ReadyRecord>(message);
        HostUrl url{
            .text = "http://" + record.host + ":" + std::to_string(record.port) + "/",
            .host = record.host,
            .port = record.port,
        };
        // The host's address goes into the URL unchanged; one that does not make a URL (an
        // IPv6 address without brackets, say) is a failed launch, and the host must not keep
        // running behind the error dialog.
        if (!wexel::web_origin(url.text)) {
          child->signal_group(SIGKILL);
          co_return std::unexpected("invalid host URL " + url.text);
        }
        write_diag(*user_data_dir, "host-ready.json", host_ready_json(record));
        write_diag(*user_data_dir, "host-runtime.json",
                   host_runtime_document(paths->web_dist, paths->sidecar_python, runner, paths->engine_dir));
        co_return std::shared_ptr<HostProcess>(new HostProcess(child, std::move(url), timings.stop_grace));
      }
      case 1: {
        auto& status = std::get<1>(first);
        if (!status) co_return std::unexpected(status.error());
        co_await await_drained(*drained, kStderrDrainWait);
        co_return std::unexpected(recent->format_host_exit("Node host exited before reporting readiness: " +
                                                          wexel::describe_exit_status(*status)));
      }
      default:
        child->signal_group(SIGKILL);
        co_return std::unexpected(recent->format_host_exit("Node host did not become ready within 30 seconds"));
    }
  };
  co_return co_await wait();
}

asio::awaitable<void> HostProcess::stop() {
  const auto held = co_await child_lock_.lock();
  std::shared_ptr<wexel::ChildProcess> child = std::move(child_);
  if (!child) co_return;
  // The stop runs on the exit path: should it fail, the group is still killed here rather than
  // left running.
  std::optional<std::string> failure;
  try {
    co_await child->stop_group(stop_grace_);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) {
    std::fprintf(stderr, "[host] stopping the host failed: %s; killing its group\n", failure->c_str());
    std::fflush(stderr);
    child->signal_group(SIGKILL);
  }
}

}  // namespace node_host
