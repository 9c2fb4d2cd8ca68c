#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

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
constexpr auto kReadyPoll = 100ms;
constexpr std::string_view kEchoPrefix = "[node-host] ";
constexpr std::string_view kNodeLog = "host-node.log";

/// What the stdout reader tells the launch first: a readiness record, an error text, or that
/// the output ended.
struct OutputEnded {};
using ReadyMessage = std::variant<ReadyRecord, std::string, OutputEnded>;

/// Holds the stdout reader's first message for the launch; later ones are dropped, as nobody
/// waits for them any more. The launch waits on `arrived` and then looks into the slot, so a
/// wait that loses a race with the launch's poll timer loses no message.
class ReadyMailbox {
 public:
  void post(ReadyMessage message) {
    {
      std::lock_guard lock(mutex_);
      if (first_) return;
      first_ = std::move(message);
    }
    arrived.fire();
  }
  std::optional<ReadyMessage> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(first_, std::nullopt);
  }

  wexel::CancelSignal arrived;

 private:
  std::mutex mutex_;
  std::optional<ReadyMessage> first_;
};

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
/// lines (each one, also after the first), a read failure and the end on to the launch. After a
/// failure it stops using the output but still drains it: a host that meets a closed pipe on its
/// next write would die of it.
asio::awaitable<void> read_host_stdout(std::unique_ptr<wexel::LineStream> lines, std::shared_ptr<ReadyMailbox> ready,
                                       std::shared_ptr<RecentLines> recent, fs::path log_dir) {
  for (;;) {
    auto line = co_await lines->next();
    if (!line) {
      append_diag(log_dir, kNodeLog, "stdout error: " + line.error());
      ready->post(line.error());
      co_await lines->discard_rest();
      co_return;
    }
    if (!*line) break;
    echo_line(STDOUT_FILENO, **line);
    recent->remember((*line)->text);
    append_diag(log_dir, kNodeLog, (*line)->text);
    if (auto record = ReadyRecord::from_line((*line)->text)) {
      if (*record) {
        ready->post(std::move(**record));
      } else {
        ready->post(std::move(record->error()));
      }
    }
  }
  ready->post(OutputEnded{});
}

/// Reads the host's standard error until it ends, a read fails or a line is not UTF-8,
/// echoing every line; then fires `drained` and drains what is left unread, for the same
/// reason as the stdout reader.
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
  co_await lines->discard_rest();
}

/// Waits for the error output to drain, so that the host's last words are echoed and
/// remembered before the failure is reported: up to half a second while a process still holds
/// the pipe, and when none does (the reader has only what the pipe holds left to read) until
/// `deadline`, should that be later.
asio::awaitable<void> await_drained(wexel::CancelSignal& drained, const wexel::PipeWriters& writers,
                                    std::chrono::steady_clock::time_point deadline) {
  auto limit = std::chrono::steady_clock::duration(kStderrDrainWait);
  if (writers.all_closed()) limit = std::max(limit, deadline - std::chrono::steady_clock::now());
  co_await (drained.wait() || wexel::sleep_for(limit));
}

/// What a launch watches while it waits for readiness.
struct LaunchWatch {
  std::shared_ptr<wexel::ChildProcess> child;
  std::shared_ptr<ReadyMailbox> ready;
  std::shared_ptr<wexel::CancelSignal> drained;
  std::shared_ptr<RecentLines> recent;
  wexel::PipeWriters out_writers;
  wexel::PipeWriters err_writers;
  std::chrono::steady_clock::time_point deadline;
};

/// Waits for the host's readiness record; any other end is the launch's failure text. The
/// caller ends the host's group on every failure.
///
/// The output's messages come first; the child's state is asked only when none came within a
/// poll. A host usually ends together with its output, and the kernel closes a process's
/// descriptors before anyone can see that it ended: so once the output has no writer left, the
/// reader's last message is on its way and decides, the same way every launch. The exit status
/// is the answer only when a process that the host left behind keeps its output open.
asio::awaitable<std::expected<ReadyRecord, std::string>> await_readiness(LaunchWatch& watch) {
  wexel::ChildProcess& child = *watch.child;
  for (;;) {
    co_await (watch.ready->arrived.wait() || wexel::sleep_for(kReadyPoll));
    if (std::optional<ReadyMessage> message = watch.ready->take()) {
      if (auto* record = std::get_if<ReadyRecord>(&*message)) co_return std::move(*record);
      if (auto* error = std::get_if<std::string>(&*message)) co_return std::unexpected(std::move(*error));
      co_await await_drained(*watch.drained, watch.err_writers, watch.deadline);
      co_return std::unexpected(watch.recent->format_host_exit("Node host exited before reporting readiness"));
    }
    auto ended = child.try_wait();
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    if (*ended && !watch.out_writers.all_closed()) {
      co_await await_drained(*watch.drained, watch.err_writers, watch.deadline);
      co_return std::unexpected(watch.recent->format_host_exit("Node host exited before reporting readiness: " +
                                                              wexel::describe_exit_status(**ended)));
    }
    if (std::chrono::steady_clock::now() >= watch.deadline) {
      co_return std::unexpected(watch.recent->format_host_exit("Node host did not become ready within 30 seconds"));
    }
  }
}

/// Takes over the started host's output, starts its two readers and waits for readiness.
asio::awaitable<std::expected<ReadyRecord, std::string>> watch_until_ready(
    const std::shared_ptr<wexel::ChildProcess>& child, const fs::path& log_dir, HostTimings timings) {
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  if (!out) co_return std::unexpected("Node host stdout was not piped");
  if (!err) co_return std::unexpected("Node host stderr was not piped");

  wexel::Runtime& runtime = wexel::Runtime::instance();
  LaunchWatch watch{
      .child = child,
      .ready = std::make_shared<ReadyMailbox>(),
      .drained = std::make_shared<wexel::CancelSignal>(),
      .recent = std::make_shared<RecentLines>(),
      .out_writers = out->watch_writers(),
      .err_writers = err->watch_writers(),
      .deadline = std::chrono::steady_clock::now() + timings.ready_wait,
  };
  // The readers outlive a launch: they echo and log the host's output until its pipes end.
  runtime.spawn(read_host_stdout(std::move(out), watch.ready, watch.recent, log_dir));
  runtime.spawn(read_host_stderr(std::move(err), watch.drained, watch.recent, log_dir));
  co_return co_await await_readiness(watch);
}

/// Where the host serves its page. Its address goes into the URL unchanged; one that does not
/// make a URL (an IPv6 address without brackets, say) fails the launch.
std::expected<HostUrl, std::string> host_url(const ReadyRecord& record) {
  HostUrl url{
      .text = "http://" + record.host + ":" + std::to_string(record.port) + "/",
      .host = record.host,
      .port = record.port,
  };
  if (!wexel::web_origin(url.text)) return std::unexpected("invalid host URL " + url.text);
  return url;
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

}  // namespace

HostProcess::HostProcess(std::shared_ptr<HostGroup> group, HostUrl url)
    : group_(std::move(group)), url_(std::move(url)) {}

asio::awaitable<std::expected<std::shared_ptr<HostProcess>, std::string>> HostProcess::launch(
    DesktopConfig config, ResourceDir resource_dir, HostTimings timings, RunnerChoice choose_runner,
    std::shared_ptr<HostGroups> groups) {
  auto host = co_await launch_inner(config, resource_dir, timings, choose_runner, *groups);
  if (host) co_return std::move(*host);
  // A host that the exit stopped did not fail to launch: a record of it would mislead the
  // next diagnosis.
  if (host.error().ended == Ended::Failed) record_launch_failure(host.error().text);
  co_return std::unexpected(std::move(host.error().text));
}

asio::awaitable<std::expected<std::shared_ptr<HostProcess>, HostProcess::Unlaunched>> HostProcess::launch_inner(
    const DesktopConfig& config, const ResourceDir& resource_dir, HostTimings timings,
    const RunnerChoice& choose_runner, HostGroups& groups) {
  const auto failed = [](std::string text, Ended ended = Ended::Failed) {
    return std::unexpected(Unlaunched{std::move(text), ended});
  };
  if (!resource_dir) co_return failed(resource_dir.error());
  // Looks for the packaged Python before anything is created.
  auto paths = HostPaths::resolve(*resource_dir, config);
  if (!paths) co_return failed(paths.error());

  auto user_data_dir = appctx::user_data_dir(config);
  if (!user_data_dir) co_return failed(user_data_dir.error());
  if (auto made = create_dir_all(*user_data_dir); !made) co_return failed(made.error());
  const fs::path tmp_dir = *user_data_dir / "sidecar" / "tmp";
  if (auto made = create_dir_all(tmp_dir); !made) co_return failed(made.error());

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
  // From here on every way out that hands no host over (a failure, an exception, the task
  // destroyed unfinished) kills the whole group: a process left behind, the host or one it
  // started that holds its output, would keep the data store locked against the next launch.
  auto started = groups.start(command, timings.stop_grace);
  if (!started) {
    const Ended ended = started.error() == kProgramEnding ? Ended::ByExit : Ended::Failed;
    co_return failed("failed to start Node host with " + wexel::display_path(paths->node) + ": " + started.error(),
                     ended);
  }
  std::shared_ptr<HostGroup> group = std::move(*started);
  auto record = co_await watch_until_ready(group->child(), *user_data_dir, timings);
  // Once the exit has begun it is stopping this group: whatever ended the wait, the host may
  // no longer be used, and an end that came now may be the exit's own doing. Before, the exit
  // had sent nothing. Should the exit begin right after this check, it still stops the group:
  // `groups` tracks it until it is stopped, also once the HostProcess holds it.
  const Ended ended = groups.accepting() ? Ended::Failed : Ended::ByExit;
  auto url = record ? host_url(*record) : std::unexpected(std::move(record.error()));
  // Ready after the exit began: the exit is stopping this group already, and nobody may use the
  // host.
  if (url && ended == Ended::ByExit) url = std::unexpected("Node host not handed over: " + std::string(kProgramEnding));
  if (!url) {
    co_await group->kill();
    co_return failed(std::move(url.error()), ended);
  }
  write_diag(*user_data_dir, "host-ready.json", host_ready_json(*record));
  write_diag(*user_data_dir, "host-runtime.json",
             host_runtime_document(paths->web_dist, paths->sidecar_python, runner, paths->engine_dir));
  co_return std::shared_ptr<HostProcess>(new HostProcess(std::move(group), std::move(*url)));
}

asio::awaitable<void> HostProcess::stop() { co_await group_->stop(); }

}  // namespace node_host
