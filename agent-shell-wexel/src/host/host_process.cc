#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "channel.h"
#include "host.h"
#include "line_reader.h"
#include "process.h"
#include "text.h"
#include "url.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadyPoll = 100ms;
constexpr auto kStderrDrainWait = 500ms;
constexpr auto kStopPoll = 50ms;
constexpr std::string_view kEchoPrefix = "[node-host] ";

/// What the stdout reader tells the wait loop: a readiness record or an error text.
using ReadyChannel = Channel<std::expected<ReadyRecord, std::string>>;
/// Signalled once by the stderr reader when it ends.
using DrainedSignal = Channel<std::monostate>;

/// Writes one echoed host line to this program's own output. A failed write (say, our own
/// output is a closed pipe) is dropped: the reader must keep serving the launch.
void echo_line(int fd, std::string_view line) {
  std::string text;
  text.reserve(kEchoPrefix.size() + line.size() + 1);
  text.append(kEchoPrefix).append(line).push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE) {
        // SIGPIPE is blocked on reader threads; take the pending one so it never fires.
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
/// lines (each one, also after the first) and a read failure on to the wait loop.
void read_host_stdout(UniqueFd pipe, std::shared_ptr<ReadyChannel> ready) {
  LineReader reader(pipe.get());
  for (;;) {
    auto line = reader.next();
    if (!line) {
      ready->send(std::unexpected(line.error()));
      break;
    }
    if (!*line) break;
    echo_line(STDOUT_FILENO, **line);
    if (auto record = ReadyRecord::from_line(**line)) ready->send(std::move(*record));
  }
  pipe.reset();
  ready->close_sender();
}

/// Reads the host's standard error until it ends, a read fails or a line is not UTF-8,
/// echoing every line; then tells the wait loop that the error output has drained.
void read_host_stderr(UniqueFd pipe, std::shared_ptr<DrainedSignal> drained) {
  LineReader reader(pipe.get());
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) break;
    echo_line(STDERR_FILENO, **line);
  }
  pipe.reset();
  drained->send(std::monostate{});
  drained->close_sender();
}

/// Starts `body` on a detached thread that has SIGPIPE blocked, so that echoing into a
/// closed output of our own fails with EPIPE instead of ending the program.
std::expected<void, std::string> start_detached_reader(auto body) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  std::expected<void, std::string> result;
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    result = std::unexpected(std::string("failed to start a Node host output reader: ") + e.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

/// Closes the receiving side of a launch-local channel when the launch returns, so that
/// later sends of the readers are dropped.
template <class C>
struct ReceiverGuard {
  std::shared_ptr<C> channel;
  ~ReceiverGuard() { channel->close_receiver(); }
};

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

/// Whether the child has ended, asked without blocking: the wait status when it has.
std::expected<std::optional<int>, std::string> try_wait(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(std::system_category().message(errno));
  if (r == 0) return std::optional<int>{};
  return std::optional<int>{status};
}

}  // namespace

HostProcess::HostProcess(ChildGroup child, HostUrl url, std::chrono::milliseconds stop_grace)
    : child_(child), url_(std::move(url)), stop_grace_(stop_grace) {}

HostProcess::~HostProcess() { stop(); }

std::expected<std::shared_ptr<HostProcess>, std::string> HostProcess::spawn(const DesktopConfig& config,
                                                                            const ResourceDir& resource_dir,
                                                                            HostTimings timings) {
  return spawn_inner(config, resource_dir, timings);
}

std::expected<std::shared_ptr<HostProcess>, std::string> HostProcess::spawn_inner(const DesktopConfig& config,
                                                                                  const ResourceDir& resource_dir,
                                                                                  HostTimings timings) {
  if (!resource_dir) return std::unexpected(resource_dir.error());
  // Looks for the packaged Python before anything is created.
  auto paths = HostPaths::resolve(*resource_dir, config);
  if (!paths) return std::unexpected(paths.error());

  auto user_data_dir = resolve_user_data_dir(config);
  if (!user_data_dir) return std::unexpected(user_data_dir.error());
  if (auto made = create_dir_all(*user_data_dir); !made) return std::unexpected(made.error());
  const fs::path tmp_dir = *user_data_dir / "sidecar" / "tmp";
  if (auto made = create_dir_all(tmp_dir); !made) return std::unexpected(made.error());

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

  const ChildCommand command{
      .program = paths->node,
      .args = {paths->server.native()},
      .working_dir = paths->app_dist,
      .env = merge_environment(current_environment(), env),
  };
  auto child = start_in_new_group(command);
  if (!child) {
    return std::unexpected("failed to start Node host with " + host_text::display_path(paths->node) + ": " +
                           child.error());
  }
  const pid_t pid = child->pid;
  const auto kill_group = [pid] { ::killpg(pid, SIGKILL); };
  if (!child->stdout_pipe.valid()) {
    kill_group();
    return std::unexpected("Node host stdout was not piped");
  }
  if (!child->stderr_pipe.valid()) {
    kill_group();
    return std::unexpected("Node host stderr was not piped");
  }

  auto ready = std::make_shared<ReadyChannel>();
  auto drained = std::make_shared<DrainedSignal>();
  ReceiverGuard<ReadyChannel> ready_guard{ready};
  ReceiverGuard<DrainedSignal> drained_guard{drained};

  // A reader that cannot be started would leave the launch waiting on output nobody reads:
  // end the host instead. The stdout reader, if it started, ends with the pipes.
  auto started = start_detached_reader(
      [pipe = std::move(child->stdout_pipe), ready]() mutable { read_host_stdout(std::move(pipe), ready); });
  if (started) {
    started = start_detached_reader(
        [pipe = std::move(child->stderr_pipe), drained]() mutable { read_host_stderr(std::move(pipe), drained); });
  }
  if (!started) {
    kill_group();
    return std::unexpected(started.error());
  }

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto received = ready->receive_for(kReadyPoll);
    if (received.status == ReadyChannel::Status::value) {
      auto& record = *received.value;
      if (!record) {
        // The host said something we cannot use; a host left running would keep the data
        // store locked against the next launch.
        kill_group();
        return std::unexpected(std::move(record.error()));
      }
      HostUrl url{
          .text = "http://" + record->host + ":" + std::to_string(record->port) + "/",
          .host = record->host,
          .port = record->port,
      };
      // The host's address goes into the URL unchanged; one that does not make a URL (an IPv6
      // address without brackets, say) is a failed launch, and the host must not keep running
      // behind the error dialog.
      if (!wexel::Url::parse(url.text)) {
        kill_group();
        return std::unexpected("invalid host URL " + url.text);
      }
      return std::shared_ptr<HostProcess>(new HostProcess(ChildGroup{pid}, std::move(url), timings.stop_grace));
    }
    if (received.status == ReadyChannel::Status::closed) {
      drained->receive_for(kStderrDrainWait);
      kill_group();
      return std::unexpected("Node host exited before reporting readiness");
    }

    auto ended = try_wait(pid);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) {
      drained->receive_for(kStderrDrainWait);
      return std::unexpected("Node host exited before reporting readiness: " + describe_exit_status(**ended));
    }
    if (std::chrono::steady_clock::now() - start >= timings.ready_wait) {
      kill_group();
      return std::unexpected("Node host did not become ready within 30 seconds");
    }
  }
}

void HostProcess::stop() {
  std::lock_guard lock(child_mutex_);
  if (!child_) return;
  const pid_t pid = std::exchange(child_, std::nullopt)->pid;

  ::killpg(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + stop_grace_;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ended = try_wait(pid);
    if (ended && *ended) return;  // a failing query counts as "not yet"
    std::this_thread::sleep_for(kStopPoll);
  }
  ::killpg(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}
