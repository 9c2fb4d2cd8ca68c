// The runner's tasks with real child processes: the stand-in installer (run by this machine's
// node) fetching from a loopback server that the test starts, and local interpreters.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "wexel/child_process.h"
#include "wexel/runtime.h"
#include "messages.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace python_runner;
using runner_test::ScratchDir;
using runner_test::write_file;

namespace {

/// Runs `task` on the run time, on a strand of its own as the program's commands run, and
/// returns its result.
template <class T>
T run_task(asio::awaitable<T> task) {
  // Blocks the test thread until the task finishes and hands back its value, so the assertions
  // after each call see the status events the task emitted on its way to that result.
  return wexel::Runtime::instance().block_on(std::move(task));
}

// Writes `body` and replaces the file's permissions with read, write and execute for the owner
// alone, so a script starting with a shebang line can be started directly as the program of a
// child process.
fs::path script(const fs::path& dir, std::string_view name, std::string_view body) {
  const fs::path file = dir / name;
  write_file(file, body);
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// `state` and `events` are declared before `app` because `app`'s initializer reads both; moving
// them below it would hand the lambda empty pointers. The tasks take `RunnerApp` by value, and
// those copies share this state and event list with the test.
struct RecordingApp {
  std::shared_ptr<PythonRunnerState> state = std::make_shared<PythonRunnerState>();
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  RunnerApp app = [this] {
    RunnerApp a;
    a.state = state;
    // The channel name is ignored. Each emitted JSON text is appended in order, so
    // `events->back()` can be compared with the final snapshot's `to_json()`.
    a.emit = [events = events](std::string_view, const std::string& json) {
                    events->push_back(json);
    };
    return a;
  }();
};

TEST(LocalInterpreter, ChecksPathAndVersion) {
  ScratchDir dir;
  // `problem` is `std::nullopt` when `validate_local` should accept the path; otherwise it holds
  // the exact error text expected.
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> problem;
  } cases[] = {
      {"machine python3", "/usr/bin/python3", std::nullopt},
      {"relative", "python3", std::string(messages::kPathNotFile)},
      {"directory", dir.path().native(), std::string(messages::kPathNotFile)},
      {"missing", (dir.path() / "none").native(), std::string(messages::kPathNotFile)},
      {"exits 1", script(dir.path(), "fail", "#!/bin/sh\nexit 1\n").native(), std::string(messages::kNotStarted)},
      {"old", script(dir.path(), "old", "#!/bin/sh\necho 3.8\n").native(), "Python 3.9 or newer is required; found 3.8"},
      {"3.12", script(dir.path(), "new", "#!/bin/sh\necho ' 3.12 '\n").native(), std::nullopt},
      {"words", script(dir.path(), "words", "#!/bin/sh\necho Python 3.12\n").native(),
       "Python 3.9 or newer is required; found Python 3.12"},
      {"silent", script(dir.path(), "silent", "#!/bin/sh\n").native(), "Python 3.9 or newer is required; found "},
      {"not executable", [&] {
         // The file has no execute bit, so starting it fails and the system's own error text comes
         // back through `started.error()`.
         write_file(dir.path() / "plain", "3.12");
         return (dir.path() / "plain").native();
       }(), "Permission denied"},
  };
  for (const Case& c : cases) {
    // For "3.12" the script prints " 3.12 \n", which `trim_unicode` cuts to "3.12". "Python 3.12"
    // and the empty output of "silent" are rejected, and the "{}" in the too-old message is
    // replaced with whatever remained after trimming.
    const auto usable = run_task(validate_local(c.path));
    EXPECT_EQ(usable ? std::nullopt : std::optional<std::string>(usable.error()), c.problem) << c.name;
  }
}

TEST(LocalInterpreter, UseLocalRecordsTheChoiceOrReportsTheProblem) {
  ScratchDir dir;
  // `downloadable` is false because choosing a local interpreter never downloads. `active_runner`
  // is /usr/bin/python3, so picking that same path needs no restart.
  const RunnerSetup setup{.user_data_dir = dir.path(), .node = "/usr/bin/node", .engine_dir = "/engine",
                          .lock = *PythonRunnerLock::parse(runner_test::kLockText),
                          .active_runner = fs::path("/usr/bin/python3"), .downloadable = false};

  RecordingApp same;
  // Without `configure`, `copy_context` finds no context and the call fails with
  // `kRunnerUnavailable`, as the last case below shows.
  configure(*same.state, setup);
  auto answer = run_task(python_runner_use_local(same.app, "/usr/bin/python3"));
  EXPECT_EQ(answer.phase, "ready");
  EXPECT_EQ(answer.message, std::string(messages::kLocalInUse));
  EXPECT_FALSE(answer.restart_required);
  EXPECT_EQ(answer.source, "local");
  // The `url` key is absent because the local choice writes `url` as `std::nullopt`.
  EXPECT_EQ(runner_test::read_file(dir.path() / "python-runner/config.json"),
            "{\n  \"source\": \"local\",\n  \"path\": \"/usr/bin/python3\",\n  \"runner\": \"/usr/bin/python3\"\n}");
  // Validation emits nothing, and success sets the phase once, so exactly one event is sent.
  ASSERT_EQ(same.events->size(), 1u);
  EXPECT_EQ(same.events->back(), answer.to_json());

  // The script prints 3.11, which is accepted. Its path differs from the active runner, so a
  // restart is required.
  const fs::path other = script(dir.path(), "py", "#!/bin/sh\necho 3.11\n");
  RecordingApp another;
  configure(*another.state, setup);
  answer = run_task(python_runner_use_local(another.app, other.native()));
  EXPECT_EQ(answer.message, std::string(messages::kRestartToUse));
  EXPECT_TRUE(answer.restart_required);

  // A file that is not Python: phase "error", configuration and runner fields untouched.
  const std::string before = runner_test::read_file(dir.path() / "python-runner/config.json");
  // /bin/true exits 0 and prints nothing, so validation fails before `write_config`. The file and
  // the tracked fields keep the choice made by the previous call on `another`.
  answer = run_task(python_runner_use_local(another.app, "/bin/true"));
  EXPECT_EQ(answer.phase, "error");
  EXPECT_EQ(answer.message, "Python 3.9 or newer is required; found ");
  EXPECT_EQ(answer.configured_runner, other.native());
  EXPECT_EQ(runner_test::read_file(dir.path() / "python-runner/config.json"), before);

  // A path with a NUL names no file; the system would see only "/usr/bin/python3" of it.
  answer = run_task(python_runner_use_local(another.app, std::string("/usr/bin/python3\0/../evil", 25)));
  // The path is rejected by the first check, before any child is started.
  EXPECT_EQ(answer.phase, "error");
  EXPECT_EQ(answer.message, std::string(messages::kPathNotFile));
  EXPECT_EQ(runner_test::read_file(dir.path() / "python-runner/config.json"), before);

  // This app is never configured: the machine's python3 passes validation, but the missing context
  // stops the choice.
  RecordingApp no_context;
  answer = run_task(python_runner_use_local(no_context.app, "/usr/bin/python3"));
  EXPECT_EQ(answer.message, std::string(messages::kRunnerUnavailable));
}

/// The archive a runner comes in, a loopback server for it, and a runner state whose context
/// runs the stand-in installer of examples/ with the machine's node.
class InstallTest : public ::testing::Test {
 protected:
  // Builds an archive whose python/bin/python3 prints 3.12, then serves the srv directory over
  // loopback. The copy under `default_archive_name` lets the default URL's file name be found
  // there as well.
  void SetUp() override {
    const fs::path content = dir_.path() / "content";
    write_file(content / "python/bin/python3", "#!/bin/sh\necho 3.12\n");
    fs::permissions(content / "python/bin/python3", fs::perms::owner_all);
    fs::create_directories(dir_.path() / "srv");
    const std::string archive = (dir_.path() / "srv/runner.tar.gz").native();
    ASSERT_EQ(std::system(("tar -czf '" + archive + "' -C '" + content.native() + "' python").c_str()), 0);
    // The default archive's file name, as the default URL names it.
    fs::copy_file(archive, dir_.path() / "srv" / default_archive_name);

    auto server = wexel::ChildProcess::start({.program = "/usr/bin/node",
                                              .args = {std::string(RUNNER_EXAMPLES_DIR) + "/serve.mjs",
                                                       (dir_.path() / "srv").native()},
                                              .working_dir = {},
                                              .env = wexel::current_environment()});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The server's first stdout line must be its port. Blocking here means `base_` is set before
    // any test runs.
    auto first_line = wexel::Runtime::instance().block_on(server_->take_stdout()->next());
    ASSERT_TRUE(first_line && *first_line);
    const std::string port = (*first_line)->text;
    ASSERT_FALSE(port.empty());
    base_ = "http://127.0.0.1:" + port + "/";

    // The installer reads the next variables. Children get `wexel::current_environment()` when
    // they start, so setting them here reaches every installer a test starts. Clearing the mode
    // makes each test begin with the installer's normal behaviour.
    info_ = dir_.path() / "installer.json";
    ::setenv("STAND_IN_INSTALLER_INFO", info_.c_str(), 1);
    ::setenv("STAND_IN_INSTALLER_MIRROR", base_.c_str(), 1);
    ::unsetenv("STAND_IN_INSTALLER_MODE");
    setup_.user_data_dir = dir_.path() / "data";
    setup_.node = "/usr/bin/node";
    setup_.engine_dir = fs::path(RUNNER_EXAMPLES_DIR);
    setup_.lock = *PythonRunnerLock::parse(runner_test::kLockText);
    // Default installs pass `--sha256`, so the lock entry must carry the digest of the archive
    // that is actually served.
    setup_.lock->targets["linux-x64"].sha256 = sha256_of(archive);
    setup_.downloadable = true;
  }

  // The output of sha256sum begins with the 64-character hex digest, so only the first 64 bytes
  // are read. The string is then cut to the number of bytes actually read.
  static std::string sha256_of(const std::string& file) {
    std::string out(64, '\0');
    FILE* pipe = ::popen(("sha256sum '" + file + "'").c_str(), "r");
    const std::size_t n = std::fread(out.data(), 1, out.size(), pipe);
    ::pclose(pipe);
    out.resize(n);
    return out;
  }
  void TearDown() override {
    // A grace time of zero stops the server's whole group at once.
    if (server_) wexel::Runtime::instance().block_on(server_->stop_group(std::chrono::milliseconds(0)));
  }

  // `active` becomes the runner the host is treated as using, which decides whether a finished
  // install reports that a restart is needed.
  RecordingApp configured(std::optional<fs::path> active = std::nullopt) {
    RecordingApp r;
    setup_.active_runner = std::move(active);
    configure(*r.state, setup_);
    return r;
  }
  // This is the default destination followed by the target's runner path, the same location the
  // default-install test expects as `--destination`.
  fs::path default_runner_path() const { return setup_.user_data_dir / "python-runner/1.2.0/linux-x64/python/bin/python3"; }
  nlohmann::json installer_info() const { return nlohmann::json::parse(runner_test::read_file(info_)); }
  std::string config_text() const { return runner_test::read_file(setup_.user_data_dir / "python-runner/config.json"); }

  static constexpr const char* default_archive_name =
      "cpython-3.12.4+20240726-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz";
  ScratchDir dir_;
  std::unique_ptr<wexel::ChildProcess> server_;
  std::string base_;
  fs::path info_;
  RunnerSetup setup_;
};

nlohmann::json parsed(const std::string& json) { return nlohmann::json::parse(json); }

// "  " trims to empty, which counts as no custom URL, so the default URL and the lock's checksum
// are used.
TEST_F(InstallTest, DefaultArchiveInstallsWithProgressAndWritesTheConfiguration) {
  RecordingApp r = configured();
  const PythonRunnerSnapshot answer = run_task(python_runner_download(r.app, std::string("  ")));

  // The recorded argv starts at `--url`; the installer script's own path is not part of it.
  const auto argv = installer_info()["argv"];
  const fs::path destination = setup_.user_data_dir / "python-runner/1.2.0/linux-x64";
  EXPECT_EQ(argv, nlohmann::json::array({"--url", std::string(RUNNER_BASE_URL) + "20240726/" + default_archive_name,
                                         "--destination", destination.native(), "--runner", "python/bin/python3",
                                         "--progress", "true", "--sha256", setup_.lock->target("linux-x64")->sha256}));
  EXPECT_EQ(answer.phase, "ready");
  EXPECT_EQ(answer.source, "default");
  EXPECT_EQ(answer.message, std::string(messages::kInstalledRestart));
  EXPECT_TRUE(answer.restart_required);
  EXPECT_EQ(answer.configured_runner, default_runner_path().native());
  // The ready status passes no percent, while downloaded and total keep the progress tracker's
  // last counts.
  EXPECT_EQ(answer.percent, std::nullopt);
  EXPECT_EQ(answer.downloaded_bytes, answer.total_bytes);
  EXPECT_EQ(config_text(), "{\n  \"source\": \"default\",\n  \"runner\": \"" + default_runner_path().native() + "\"\n}");

  // The page saw: the start, the installer's phases, progress up to 100, and the end.
  ASSERT_GE(r.events->size(), 4u);
  // The first event comes from the Downloading phase set before the child starts: 0 percent, 0
  // bytes, and no total, which is left out of the JSON.
  const auto first = parsed(r.events->front());
  EXPECT_EQ(first["phase"], "downloading");
  EXPECT_EQ(first["percent"], 0);
  EXPECT_EQ(first["downloadedBytes"], 0);
  EXPECT_FALSE(first.contains("totalBytes"));
  EXPECT_EQ(r.events->back(), answer.to_json());
  bool saw_hundred = false, saw_extracting = false;
  int last_percent = 0;
  // Percent may only stay level or rise from one event to the next.
  for (const std::string& e : *r.events) {
    const auto event = parsed(e);
    if (event.contains("percent")) {
      EXPECT_GE(event["percent"].get<int>(), last_percent);
      last_percent = event["percent"];
      saw_hundred |= last_percent == 100;
    }
    saw_extracting |= event["phase"] == "extracting";
  }
  EXPECT_TRUE(saw_hundred);
  EXPECT_TRUE(saw_extracting);
}

TEST_F(InstallTest, CustomUrlIsTrimmedInstalledApartAndRecorded) {
  RecordingApp r = configured();
  const std::string url = base_ + "runner.tar.gz";
  // Built by hand only so that `custom_destination` can give the directory where a custom URL's
  // runner is expected.
  RunnerContext context{.user_data_dir = setup_.user_data_dir, .node = setup_.node, .engine_dir = *setup_.engine_dir,
                        .lock = *setup_.lock, .platform = "linux-x64", .target = *setup_.lock->target("linux-x64"),
                        .downloadable = true};
  const fs::path runner = custom_destination(context, url) / "python/bin/python3";

  // The leading space, the U+3000 ideographic space and the trailing newline are all removed by
  // `trim_unicode`.
  const PythonRunnerSnapshot answer = run_task(python_runner_download(r.app, " \u3000" + url + "\n"));
  EXPECT_EQ(answer.phase, "ready") << answer.to_json();
  EXPECT_EQ(answer.source, "url");
  EXPECT_EQ(answer.configured_url, url);
  EXPECT_EQ(answer.configured_runner, runner.native());
  const auto argv = installer_info()["argv"];
  // The default install passed 10 arguments: these same 8 plus `--sha256` and its value.
  EXPECT_EQ(argv.size(), 8u) << "no --sha256 for a URL of the user's";
  EXPECT_EQ(argv[1], url);
  EXPECT_EQ(config_text(), "{\n  \"source\": \"url\",\n  \"url\": \"" + url + "\",\n  \"runner\": \"" +
                               runner.native() + "\"\n}");
}

TEST_F(InstallTest, MarkedCancelSlotLeavesTheInstallUncancellableButWhole) {
  RecordingApp r = configured();
  try {
    auto slot = r.state->cancel.lock();
    // The guard is destroyed while the exception unwinds, which leaves the cancel slot marked.
    // `run_install` then keeps its sender locally, and the install still completes.
    throw std::runtime_error("holder ended abnormally");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(run_task(python_runner_download(r.app, std::nullopt)).phase, "ready");
}

TEST_F(InstallTest, InstallingTheRunnerTheHostUsesNeedsNoRestart) {
  // The installed path equals the active runner, so `same_path` matches and the message is
  // `kInstalledReady`.
  RecordingApp r = configured(default_runner_path());
  const PythonRunnerSnapshot answer = run_task(python_runner_download(r.app, std::nullopt));
  EXPECT_EQ(answer.message, std::string(messages::kInstalledReady));
  EXPECT_FALSE(answer.restart_required);
}

TEST_F(InstallTest, FailuresEndInTheStatusAndChangeNothingElse) {
  struct Case {
    const char* name;
    const char* mode;
    std::optional<std::string> url;
    std::string message;
    bool started;  // the phase went through "downloading"
  } cases[] = {
      {"installer says why", "fail", std::nullopt, "could not fetch the archive: 404 Not Found\n", true},
      {"installer silent", "fail-silent", std::nullopt,
       "Python runner installer exited with Some(ExitStatus(unix_wait_status(256)))", true},
      {"runner missing after success", "no-runner", std::nullopt,
       "Python runner installer exited with Some(ExitStatus(unix_wait_status(0)))", true},
      {"archive not on the server", "normal", base_ + "absent.tar.gz", "could not fetch the archive: 404\n", true},
      {"other scheme", "normal", "ftp://127.0.0.1/x.tar.gz", std::string(messages::kBadScheme), false},
      {"scheme in capitals", "normal", "HTTP://127.0.0.1/x.tar.gz", std::string(messages::kBadScheme), false},
      {"NUL in the URL", "normal", base_ + std::string("python.tar.gz\0/../elsewhere", 27),
       std::string(messages::kUrlHoldsNul), false},
      {"other scheme and a NUL", "normal", std::string("ftp://x\0", 8), std::string(messages::kBadScheme), false},
  };
  for (const Case& c : cases) {
    // The earlier runner file may be empty; the configuration only records its path.
    const fs::path earlier = dir_.path() / "earlier/python3";
    write_file(earlier, "");
    ASSERT_TRUE(write_config(setup_.user_data_dir, RunnerConfig{.source = "local", .url = std::nullopt,
                                                                .path = earlier.native(), .runner = earlier}));
    const std::string before = config_text();
    ::setenv("STAND_IN_INSTALLER_MODE", c.mode, 1);
    // A fresh state per case, so no tracked fields carry over from the previous case.
    RecordingApp r = configured();
    const PythonRunnerSnapshot answer = run_task(python_runner_download(r.app, c.url));
    EXPECT_EQ(answer.phase, "error") << c.name;
    EXPECT_EQ(answer.message, c.message) << c.name;
    EXPECT_EQ(answer.source, "local") << c.name;
    EXPECT_EQ(answer.configured_runner, earlier.native()) << c.name;
    // An error status passes no percent or byte counts, so progress from the failed download is
    // cleared.
    EXPECT_FALSE(answer.percent || answer.downloaded_bytes || answer.total_bytes) << c.name;
    EXPECT_EQ(config_text(), before) << c.name;
    // Cases that fail before the child starts emit only the final error event.
    EXPECT_EQ(r.events->size() > 1, c.started) << c.name;
    EXPECT_EQ(r.events->back(), answer.to_json()) << c.name;
  }
}

TEST_F(InstallTest, ContextProblemsAndAnInstallerThatCannotStart) {
  RecordingApp none;
  // With no `configure`, `copy_context` yields nothing and the same `kNoDownloads` error as a
  // non-downloadable context is returned.
  EXPECT_EQ(run_task(python_runner_download(none.app, std::nullopt)).message, std::string(messages::kNoDownloads));
  setup_.downloadable = false;
  RecordingApp bundled = configured();
  EXPECT_EQ(run_task(python_runner_download(bundled.app, std::nullopt)).message, std::string(messages::kNoDownloads));
  // The check comes before the Downloading phase, so the error is the only event.
  EXPECT_EQ(bundled.events->size(), 1u);

  setup_.downloadable = true;
  // Starting the installer fails, and the start error's text becomes the message.
  setup_.node = dir_.path() / "no-node";
  RecordingApp missing = configured();
  const auto answer = run_task(python_runner_download(missing.app, std::nullopt));
  EXPECT_EQ(answer.phase, "error");
  EXPECT_EQ(answer.message, "No such file or directory");
}

TEST_F(InstallTest, JunkLinesAreIgnoredAndBrokenOutputIsNoFailure) {
  ::setenv("STAND_IN_INSTALLER_MODE", "junk", 1);
  // A read error or a cut line makes the install stop using the installer's output while still
  // reading it. Success is still decided by the exit status and the runner file.
  RecordingApp r = configured();
  const PythonRunnerSnapshot answer = run_task(python_runner_download(r.app, std::nullopt));
  EXPECT_EQ(answer.phase, "ready");
  // After the line that is not UTF-8 the output is no longer used: no progress reached the page.
  for (const std::string& e : *r.events) EXPECT_FALSE(parsed(e).contains("totalBytes")) << e;
}

// In /proc/PID/stat the state letter follows ") " after the command name, which may itself contain
// ')', hence `rfind`. If no ')' is found, or the state is 'Z' (exited but not reaped), the process
// counts as gone.
bool process_gone(pid_t pid) {
  const std::string stat = runner_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat[close + 2] == 'Z';
}

bool eventually(const std::function<bool()>& done) {
  // Polls up to 1000 times at 20 ms intervals, about 20 seconds, then checks once more for the
  // result.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

TEST_F(InstallTest, CancelEndsTheInstallerAndItsGroup) {
  ::setenv("STAND_IN_INSTALLER_MODE", "hang", 1);
  // In this mode the installer hangs and starts a worker, which writes its pid to
  // `installer.json.child`. The install runs on another thread so the test can cancel it.
  RecordingApp r = configured();
  auto done = std::async(std::launch::async, [&] { return run_task(python_runner_download(r.app, std::nullopt)); });
  const fs::path child_file = info_.native() + ".child";
  ASSERT_TRUE(eventually([&] { return fs::exists(child_file) && !runner_test::read_file(child_file).empty(); }));
  const pid_t installer = installer_info()["pid"];
  const pid_t worker = std::stoi(runner_test::read_file(child_file));

  // Cancelling sends SIGTERM to the installer's group and SIGKILL to the installer, awaits its
  // end, and clears the exit status, which gives Idle and `kCancelled` and writes no
  // configuration.
  python_runner_cancel(r.app);
  const PythonRunnerSnapshot answer = done.get();
  EXPECT_EQ(answer.phase, "idle");
  EXPECT_EQ(answer.message, std::string(messages::kCancelled));
  EXPECT_FALSE(answer.percent || answer.downloaded_bytes || answer.total_bytes);
  EXPECT_FALSE(fs::exists(setup_.user_data_dir / "python-runner/config.json"));
  EXPECT_TRUE(process_gone(installer)) << "the installer is reaped";
  EXPECT_TRUE(eventually([&] { return process_gone(worker); })) << "its group got SIGTERM";
  // The install cleared the cancel slot when it ended, so this second cancel finds nothing to
  // signal.
  python_runner_cancel(r.app);  // nothing left to cancel
  EXPECT_EQ(snapshot(*r.state).phase, "idle");
}

TEST_F(InstallTest, SecondInstallWaitsForTheFirstAndRunsInFull) {
  RecordingApp r = configured();
  // Each on a strand of its own, as the program starts each command.
  auto& context = wexel::Runtime::instance().context();
  // Each download runs on its own strand. The install lock in `install` makes the second wait
  // until the first has ended.
  auto first = asio::co_spawn(asio::make_strand(context), python_runner_download(r.app, std::nullopt),
                              asio::use_future);
  auto second = asio::co_spawn(asio::make_strand(context), python_runner_download(r.app, base_ + "runner.tar.gz"),
                               asio::use_future);
  EXPECT_EQ(first.get().phase, "ready");
  EXPECT_EQ(second.get().source, "url");
  // One install after the other: the second start comes after the first end.
  std::vector<std::string> phases;
  // Keeps only each install's starting event (downloading, 0 percent, 0 bytes, no total) and its
  // ready event. Overlapping installs would give two "downloading" entries in a row.
  for (const std::string& e : *r.events) {
    const auto event = parsed(e);
    if (event["phase"] == "ready" || (event["phase"] == "downloading" && event.value("percent", -1) == 0 &&
                                      event.value("downloadedBytes", -1) == 0 && !event.contains("totalBytes"))) {
      phases.push_back(event["phase"]);
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "ready", "downloading", "ready"}));
  // Either may go first; the configuration is the one of the install that ended last.
  std::string last_ready_source;
  for (const std::string& e : *r.events) {
    // The last ready event belongs to the install that wrote the configuration last.
    if (parsed(e)["phase"] == "ready") last_ready_source = parsed(e)["source"];
  }
  EXPECT_NE(config_text().find("\"source\": \"" + last_ready_source + "\""), std::string::npos);
}

}  // namespace
