/*
 * Exercises the runner state, its commands and the first-run prompt against a scratch user-data
 * directory. RecordingApp stands in for the page by recording every emitted event as "name json",
 * download_setup gives a downloadable setup with an engine directory and the test lock, and poison
 * marks a guard as failed. run_task drives a command or the prompt to its end on the program's run
 * time, and the prompt cases set and clear the environment variables that maybe_prompt reads.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "commands.h"
#include "messages.h"
#include "prompt.h"
#include "test_support.h"
#include "wexel/runtime.h"

namespace fs = std::filesystem;
using namespace python_runner;
using runner_test::ScratchDir;

namespace {

/// A runner state with an event recorder in place of the page.
struct RecordingApp {
  // state and events are declared before app so the initializer below finds them built; the
  // emitter captures the shared vector rather than this, so a copy of app records into the same
  // list.
  std::shared_ptr<PythonRunnerState> state = std::make_shared<PythonRunnerState>();
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  RunnerApp app = [this] {
    RunnerApp a;
    a.state = state;
    a.emit = [events = events](std::string_view name, const std::string& json) {
                    events->push_back(std::string(name) + " " + json);
    };
    return a;
  }();
};

// platform keeps its kPlatform default, and the test lock must hold an entry for it for configure
// to build a context.
RunnerSetup download_setup(const fs::path& dir, std::optional<fs::path> active = std::nullopt) {
  return RunnerSetup{.user_data_dir = dir, .node = "/usr/bin/node", .engine_dir = "/engine",
                     .lock = *PythonRunnerLock::parse(runner_test::kLockText), .active_runner = active,
                     .downloadable = true};
}

// The exception leaves the scope while the guard is held; the tests below then expect that guard
// to report itself poisoned.
template <class T>
void poison(Guarded<T>& guarded) {
  try {
    auto lock = guarded.lock();
    throw std::runtime_error("holder ended abnormally");
  } catch (const std::runtime_error&) {
  }
}

std::string default_url_text() {
  return std::string(RUNNER_BASE_URL) +
         "20240726/cpython-3.12.4+20240726-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz";
}

TEST(RunnerSnapshot, StartsIdleAndWritesMembersInTheirOrder) {
  // A fresh state has no context and no progress, so only the four members that are always written
  // appear; the full snapshot below shows the fixed order and the escaped quotes in the message.
  PythonRunnerState state;
  EXPECT_EQ(snapshot(state).to_json(),
            R"({"supported":false,"source":"default","phase":"idle","restartRequired":false})");

  PythonRunnerSnapshot full{.supported = true, .source = "url", .phase = "downloading", .percent = 5,
                            .downloaded_bytes = 50, .total_bytes = 1000, .message = "m \"q\"",
                            .default_url = "https://d/", .configured_url = "https://c/",
                            .active_runner = "/a", .configured_runner = "/c", .restart_required = true};
  EXPECT_EQ(full.to_json(),
            R"({"supported":true,"source":"url","phase":"downloading","percent":5,"downloadedBytes":50,)"
            R"("totalBytes":1000,"message":"m \"q\"","defaultUrl":"https://d/","configuredUrl":"https://c/",)"
            R"("activeRunner":"/a","configuredRunner":"/c","restartRequired":true})");
}

TEST(RunnerConfigure, ConfiguredRunnerComesFromAUsableConfigElseTheActiveOne) {
  ScratchDir dir;
  const fs::path active = dir.path() / "active/python3";
  const fs::path other = dir.path() / "other/python3";
  runner_test::write_file(active, "");
  runner_test::write_file(other, "");

  PythonRunnerState state;
  // No configuration exists yet, so the configured runner falls back to the active one and no
  // restart is needed.
  configure(state, download_setup(dir.path(), active));
  auto first = snapshot(state);
  EXPECT_TRUE(first.supported);
  EXPECT_EQ(first.default_url, default_url_text());
  EXPECT_EQ(first.active_runner, active.native());
  EXPECT_EQ(first.configured_runner, active.native());
  EXPECT_FALSE(first.restart_required);

  // The configuration names other while the host runs active, so the two differ and a restart is
  // reported.
  ASSERT_TRUE(write_config(dir.path(), RunnerConfig{.source = "url", .url = "https://x/y.tgz", .path = std::nullopt, .runner = other}));
  PythonRunnerState second;
  configure(second, download_setup(dir.path(), active));
  auto s = snapshot(second);
  EXPECT_EQ(s.source, "url");
  EXPECT_EQ(s.configured_url, "https://x/y.tgz");
  EXPECT_EQ(s.configured_runner, other.native());
  EXPECT_TRUE(s.restart_required);

  // A configuration naming a runner that is gone counts as none.
  ASSERT_TRUE(write_config(dir.path(), RunnerConfig{.source = "url", .url = std::nullopt, .path = std::nullopt, .runner = dir.path() / "gone"}));
  PythonRunnerState third;
  // The configuration is dropped and there is no active runner: both runner members are absent,
  // count as the same and give no restart.
  configure(third, download_setup(dir.path(), std::nullopt));
  EXPECT_EQ(snapshot(third).to_json(),
            R"({"supported":true,"source":"default","phase":"idle","defaultUrl":")" + default_url_text() +
                R"(","restartRequired":false})");
}

TEST(RunnerConfigure, NoLockOrNoPlatformEntryLeavesNoContext) {
  ScratchDir dir;
  PythonRunnerState state;
  RunnerSetup setup = download_setup(dir.path());
  // Without the entry for the setup's platform configure builds no context, so nothing is
  // supported and no default URL is shown.
  setup.lock->targets.erase("linux-x64");
  configure(state, setup);
  EXPECT_FALSE(snapshot(state).supported);
  EXPECT_FALSE(snapshot(state).default_url);
  setup = download_setup(dir.path());
  // The same state is reused: with no lock configure leaves the context as it was, and none had
  // been built.
  setup.lock.reset();
  configure(state, setup);
  EXPECT_FALSE(snapshot(state).default_url);
}

TEST(RunnerSetPhase, ReplacesAllFiveFieldsAndSendsTheEvent) {
  RecordingApp r;
  // The state is unconfigured, so supported stays false; the second call passes only absent values
  // and clears percent, counts and message, leaving the four members that are always written.
  set_phase(r.app, Phase::Downloading, 40, 400, 1000, "working");
  set_phase(r.app, Phase::Ready, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(r.events->size(), 2u);
  EXPECT_EQ((*r.events)[0],
            R"(python-runner-state {"supported":false,"source":"default","phase":"downloading","percent":40,)"
            R"("downloadedBytes":400,"totalBytes":1000,"message":"working","restartRequired":false})");
  EXPECT_EQ((*r.events)[1],
            R"(python-runner-state {"supported":false,"source":"default","phase":"ready","restartRequired":false})");
}

TEST(RunnerPoisoned, TrackedFallsBackToTheFixedStatusAndStillSendsEvents) {
  ScratchDir dir;
  RecordingApp r;
  configure(*r.state, download_setup(dir.path()));
  // Poisoned after configure, so the separately guarded context is in place and still gives
  // supported and the default URL.
  poison(r.state->tracked);
  set_phase(r.app, Phase::Downloading, 1, 1, 1, "x");
  const std::string fixed = R"({"supported":true,"source":"default","phase":"error","message":")" +
                            std::string(messages::kStateUnavailable) + R"(","defaultUrl":")" + default_url_text() +
                            R"(","restartRequired":false})";
  EXPECT_EQ(snapshot(*r.state).to_json(), fixed);
  ASSERT_EQ(r.events->size(), 1u);
  EXPECT_EQ(r.events->back(), "python-runner-state " + fixed);

  RecordingApp c;
  configure(*c.state, download_setup(dir.path()));
  // With a poisoned context snapshot reports no support, and use_default answers without emitting
  // any event.
  poison(c.state->context);
  EXPECT_FALSE(snapshot(*c.state).supported);
  EXPECT_FALSE(snapshot(*c.state).default_url);
  python_runner_use_default(c.app);
  EXPECT_TRUE(c.events->empty());
}

TEST(RunnerCommands, CancelWithoutAnInstallOnlyAnswersAndAFiredSenderIsTakenOnce) {
  RecordingApp r;
  // With no sender in place cancel only answers the idle status.
  EXPECT_EQ(python_runner_cancel(r.app).phase, "idle");
  int fired = 0;
  *r.state->cancel.lock() = CancelSender([&] { ++fired; });
  python_runner_cancel(r.app);
  // The first cancel takes the sender and fires it, so the second finds none; neither call emits
  // an event.
  python_runner_cancel(r.app);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(r.events->empty());
}

TEST(RunnerCommands, UseDefaultSwitchesOnlyToAnInstalledDefaultRunner) {
  ScratchDir dir;
  // A file at this path counts as the installed default runner for the test lock.
  const fs::path installed = dir.path() / "python-runner/1.2.0/linux-x64/python/bin/python3";
  struct Case {
    const char* name;
    bool installed;
    std::optional<fs::path> active;
    std::string phase;
    std::optional<std::string_view> message;
    bool restart;
  } cases[] = {
      {"not installed", false, std::nullopt, "idle", std::nullopt, false},
      {"host uses it", true, installed, "ready", messages::kDefaultInUse, false},
      {"host uses another", true, fs::path("/usr/bin/python3"), "ready", messages::kRestartToUse, true},
      {"host has none", true, std::nullopt, "ready", messages::kRestartToUse, true},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty runner directory, so no file or configuration of an earlier
    // case carries over.
    fs::remove_all(dir.path() / "python-runner");
    if (c.installed) runner_test::write_file(installed, "");
    RecordingApp r;
    configure(*r.state, download_setup(dir.path(), c.active));
    const auto answer = python_runner_use_default(r.app);
    EXPECT_EQ(answer.phase, c.phase) << c.name;
    EXPECT_EQ(answer.message, c.message ? std::optional<std::string>(std::string(*c.message)) : std::nullopt) << c.name;
    EXPECT_EQ(answer.restart_required, c.restart) << c.name;
    ASSERT_EQ(r.events->size(), 1u) << c.name;
    EXPECT_EQ(r.events->back(), "python-runner-state " + answer.to_json()) << c.name;
    if (c.installed) {
      // On an installed default the configuration is written with two-space indentation, source
      // "default" and the installed runner.
      EXPECT_EQ(runner_test::read_file(dir.path() / "python-runner/config.json"),
                "{\n  \"source\": \"default\",\n  \"runner\": \"" + installed.native() + "\"\n}")
          << c.name;
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "python-runner/config.json")) << c.name;
    }
  }

  RecordingApp none;  // started from an interpreter named in the environment: no context
  // Without configure there is no context, so use_default answers idle and emits nothing.
  EXPECT_EQ(python_runner_use_default(none.app).phase, "idle");
  EXPECT_TRUE(none.events->empty());
}

template <class T>
T run_task(asio::awaitable<T> task) {
  // Runs the task to its result on the program's one run time, so a test can check a coroutine
  // command synchronously.
  return wexel::Runtime::instance().block_on(std::move(task));
}

TEST(RunnerCommands, PickLocalAnswersThePathTextOrNothing) {
  RecordingApp r;
  std::string title;
  r.app.pick_file = [&](std::string t) -> asio::awaitable<std::optional<fs::path>> {
    title = t;
    // The byte 0xFF is not valid UTF-8, so the answered text carries U+FFFD (EF BF BD) in its
    // place.
    co_return fs::path("/opt/py\xff/python3");
  };
  EXPECT_EQ(run_task(python_runner_pick_local(r.app)), "/opt/py\xEF\xBF\xBD/python3");
  EXPECT_EQ(title, messages::kPickTitle);
  r.app.pick_file = [](std::string) -> asio::awaitable<std::optional<fs::path>> { co_return std::nullopt; };
  // A picker closed without a choice answers nothing.
  EXPECT_EQ(run_task(python_runner_pick_local(r.app)), std::nullopt);
}

TEST(RunnerVersion, AcceptsPython39AndNewer) {
  struct Case {
    const char* printed;
    bool accepted;
  } cases[] = {{"3.9", true}, {"3.12", true}, {"3.9.1", true}, {"4.0", true}, {"+3.+10", true},
               {"3.8", false}, {"3", false}, {"Python 3.12", false}, {"", false}, {"3.256", false},
               {"-3.9", false}, {"3.x", false}, {"2.7", false}};
  // Extra parts as in "3.9.1" and plus signs as in "+3.+10" pass, while a text prefix, a minus
  // sign, a lone major number or a minor below 9 on major 3 fail.
  for (const Case& c : cases) EXPECT_EQ(accepts_python_version(c.printed), c.accepted) << c.printed;
}

}  // namespace

namespace {

TEST(RunnerPrompt, ShownOnlyWhenDownloadsAreSupportedNothingIsConfiguredAndNoSwitchSaysNo) {
  ScratchDir dir;
  struct Case {
    const char* name;
    bool downloadable;
    bool runner_configured;
    const char* ci;    // nullptr: unset
    const char* skip;  // VELLMAR_PYTHON_RUNNER; nullptr: unset
    bool shown;
  } cases[] = {
      {"first run", true, false, nullptr, nullptr, true},
      {"CI set, even empty", true, false, "", nullptr, false},
      {"skip", true, false, nullptr, "skip", false},
      {"SKIP in capitals does not skip", true, false, nullptr, "SKIP", true},
      {"runner already configured", true, true, nullptr, nullptr, false},
      {"downloads not supported", false, false, nullptr, nullptr, false},
  };
  const fs::path python = dir.path() / "python3";
  runner_test::write_file(python, "");
  for (const Case& c : cases) {
    // An empty CI value still suppresses the prompt, since only the variable's presence is
    // checked.
    c.ci ? ::setenv("CI", c.ci, 1) : ::unsetenv("CI");
    c.skip ? ::setenv("VELLMAR_PYTHON_RUNNER", c.skip, 1) : ::unsetenv("VELLMAR_PYTHON_RUNNER");
    RecordingApp r;
    // A given active runner becomes the configured one when no configuration exists, and that
    // alone suppresses the prompt.
    RunnerSetup setup = download_setup(dir.path(), c.runner_configured ? std::optional<fs::path>(python) : std::nullopt);
    setup.downloadable = c.downloadable;
    configure(*r.state, setup);
    int asked = 0, installs = 0;
    // Each case runs the prompt twice, answering no and then yes: a shown prompt is asked both
    // times but installs only once.
    for (const bool yes : {false, true}) {
      PromptPorts ports{.ask = [&](ConfirmDialog dialog) -> asio::awaitable<bool> {
                          ++asked;
                          EXPECT_EQ(dialog.title, messages::kPromptTitle);
                          EXPECT_EQ(dialog.confirm_label, "后台下载");
                          EXPECT_EQ(dialog.dismiss_label, "稍后");
                          co_return yes;
                        },
                        .install_default = [&]() -> asio::awaitable<void> {
                          ++installs;
                          co_return;
                        }};
      run_task(maybe_prompt(r.app, ports));
    }
    EXPECT_EQ(asked, c.shown ? 2 : 0) << c.name;
    // The comparison with "skip" is exact, so "SKIP" in capitals still shows the prompt.
    EXPECT_EQ(installs, c.shown ? 1 : 0) << c.name << ": only the confirming answer installs";
  }
  ::unsetenv("CI");
  ::unsetenv("VELLMAR_PYTHON_RUNNER");
}

}  // namespace
