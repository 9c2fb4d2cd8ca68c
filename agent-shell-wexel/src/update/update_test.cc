/*
 * Tests the update module's bodies without a window. A Script sets what the fake updater's check,
 * download and install answer, and records how many checks ran and which packages were installed.
 * The fixture's ports create a FakeUpdater over that one Script and record emitted snapshot JSON,
 * log lines and restarts. Tasks run to completion through run on the shared runtime, and the
 * assertions then compare the recorded text and counters. Each fixture test keeps one UpdateState
 * throughout, so phases and the waiting release carry over between the steps of a test, and
 * several tests rely on that.
 */
#include "update/update.h"

#include <gtest/gtest.h>

#include "wexel/runtime.h"

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using update::AppReleaseSnapshot;

// What the fake updater answers, shared by every updater the ports create.
struct Script {
  // The default answer is success with no release; FreshStateAndCheckWithoutNewerRelease shows
  // that this ends idle with the up-to-date message.
  std::expected<std::optional<wexel::Release>, std::string> check = std::optional<wexel::Release>{};
  // Sizes of the successive chunks the download reports; each chunk becomes that many 'x' bytes,
  // so the package contents are predictable.
  std::vector<std::size_t> chunks;
  std::optional<std::uint64_t> total;
  std::optional<std::string> download_failure;
  std::expected<void, std::string> install = {};
  bool install_throws = false;
  // When set, create_updater fails with this text instead of making a FakeUpdater.
  std::optional<std::string> create_failure;
  // When set, the download waits for this before it answers.
  std::shared_future<void> gate;

  // Written by the fakes. checks stays the same when a body skips the updater, which is how tests
  // prove that a check was a no-op.
  int checks = 0;
  std::vector<std::vector<std::uint8_t>> installed;
};

// Holds the Script by reference, so reassigning or editing script_ reaches updaters that already
// exist as well as later ones.
class FakeUpdater final : public update::ReleaseUpdater {
 public:
  explicit FakeUpdater(Script& s) : s_(s) {}
  std::expected<std::optional<wexel::Release>, std::string> check() override {
    ++s_.checks;
    return s_.check;
  }
  std::expected<std::vector<std::uint8_t>, std::string> download(const wexel::Release&,
                                                                 const wexel::fetch::ChunkCallback& on_chunk) override {
    // Blocks the blocking thread until the test opens the gate, so the first check, and the check
    // lock it holds, stays in progress.
    if (s_.gate.valid()) s_.gate.wait();
    std::vector<std::uint8_t> bytes;
    for (auto n : s_.chunks) {
      bytes.insert(bytes.end(), n, 'x');
      // Every chunk is reported before download_failure is looked at, so a failing download still
      // produces progress.
      on_chunk(n, s_.total);
    }
    if (s_.download_failure) return std::unexpected(*s_.download_failure);
    return bytes;
  }
  std::expected<void, std::string> install(std::span<const std::uint8_t> package) override {
    if (s_.install_throws) throw std::runtime_error("worker lost");
    // The package is recorded before the scripted result is returned, so a failed install still
    // shows up in installed.
    s_.installed.emplace_back(package.begin(), package.end());
    return s_.install;
  }

 private:
  Script& s_;
};

// Runs a task of the module on the run time and waits for it.
template <class T>
T run(asio::awaitable<T> task) {
  // Blocks the calling thread; a test that needs two checks at once calls run from separate
  // std::async threads.
  return wexel::Runtime::instance().block_on(std::move(task));
}

wexel::Release release(std::string version) { return {std::move(version), "https://h/p", "sig", {}}; }

class UpdateTest : public ::testing::Test {
 protected:
  // 0.2.43 is the running version that every expected snapshot carries.
  UpdateTest() : state_("0.2.43") {
    ports_.create_updater = [this]() -> std::expected<std::unique_ptr<update::ReleaseUpdater>, std::string> {
      if (script_.create_failure) return std::unexpected(*script_.create_failure);
      return std::make_unique<FakeUpdater>(script_);
    };
    // emit and log can run on runtime threads while the test thread reads events_, so both append
    // under mutex_.
    ports_.emit = [this](const AppReleaseSnapshot& s) {
      std::lock_guard g(mutex_);
      events_.push_back(s.to_json_text());
    };
    ports_.restart = [this] { ++restarts_; };
    // switch_ starts empty, which means the switch is unset and updates are on.
    ports_.switch_value = [this] { return switch_; };
    ports_.log = [this](const std::string& line) {
      std::lock_guard g(mutex_);
      log_.push_back(line);
    };
  }
  std::string snap() { return update::snapshot(state_, ports_).to_json_text(); }

  Script script_;
  update::UpdateState state_;
  update::UpdatePorts ports_;
  std::optional<std::string> switch_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> log_;
  int restarts_ = 0;
};

TEST(UpdateRules, SnapshotLeavesOutAbsentKeys) {
  AppReleaseSnapshot s{"0.2.43", true, update::Phase::Idle, {}, {}, {}};
  EXPECT_EQ(s.to_json_text(), R"({"version":"0.2.43","enabled":true,"phase":"idle"})");
  s = {"0.2.43", true, update::Phase::Downloading, "0.3.0", 0, {}};
  // A percent of 0 is written rather than left out; only an empty optional drops its key.
  EXPECT_EQ(s.to_json_text(), R"({"version":"0.2.43","enabled":true,"phase":"downloading","availableVersion":"0.3.0","percent":0})");
  s = {"1.0.0-rc.1", true, update::Phase::Error, "0.3.0", {}, "bad \"sig\""};
  EXPECT_EQ(s.to_json_text(),
            R"({"version":"1.0.0-rc.1","enabled":true,"phase":"error","availableVersion":"0.3.0","message":"bad \"sig\""})");
}

TEST(UpdateRules, OnlyTheExactTextZeroTurnsUpdatesOff) {
  EXPECT_FALSE(update::updates_enabled(std::string("0")));
  for (const char* v : {"", "00", " 0", "0 ", "off", "false", "1"}) EXPECT_TRUE(update::updates_enabled(std::string(v))) << v;
  EXPECT_TRUE(update::updates_enabled(std::nullopt));
}

TEST(UpdateRules, ProgressStepsOfFivePointsAndTheFinalHundred) {
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::uint8_t last;
    std::optional<std::uint8_t> expected;
  };
  const Case cases[] = {
      {40, 1000, 0, std::nullopt},  // 4: below the step
      {50, 1000, 0, 5},
      {990, 1000, 96, std::nullopt},  // 99: no step, not the end
      {1000, 1000, 96, 100},
      {5000, 1000, 0, 100},           // more than stated: capped
      {~0ull, 10, 0, 100},            // the product saturates
      {500, std::nullopt, 0, std::nullopt},
      {500, 0, 0, std::nullopt},
      {1000, 1000, 100, std::nullopt},  // unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::progress_step(c.received, c.total, c.last), c.expected) << c.received;
  }
}

TEST_F(UpdateTest, FreshStateAndCheckWithoutNewerRelease) {
  EXPECT_EQ(snap(), R"({"version":"0.2.43","enabled":true,"phase":"idle"})");
  auto answer = run(update::app_release_check(state_, ports_));
  EXPECT_EQ(answer.to_json_text(), R"({"version":"0.2.43","enabled":true,"phase":"idle","message":"已是最新"})");
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"({"version":"0.2.43","enabled":true,"phase":"checking"})",
                         R"({"version":"0.2.43","enabled":true,"phase":"idle","message":"已是最新"})"}));
  EXPECT_TRUE(log_.empty());
}

TEST_F(UpdateTest, NewerReleaseIsDownloadedWithProgressAndWaits) {
  script_.check = std::optional<wexel::Release>(release("0.3.0"));
  script_.chunks = std::vector<std::size_t>(33, 30);
  script_.chunks.push_back(10);
  script_.total = 1000;
  auto answer = run(update::app_release_check(state_, ports_));
  EXPECT_EQ(answer.to_json_text(), R"({"version":"0.2.43","enabled":true,"phase":"ready","availableVersion":"0.3.0"})");
  std::vector<std::string> expected = {R"({"version":"0.2.43","enabled":true,"phase":"checking"})"};
  // 33 chunks of 30 bytes and one of 10 bytes make 1000 bytes against a total of 1000. Downloading
  // opens at 0, and after chunk k the share is 3k percent. A step of 5 or more therefore comes
  // every second chunk: 6, 12, and so on up to 96 at chunk 32. Chunk 33 brings 99, which is only 3
  // past 96 and not the end, so nothing is published; the last 10 bytes reach 100.
  for (int p : {0, 6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 90, 96, 100}) {
    expected.push_back(R"({"version":"0.2.43","enabled":true,"phase":"downloading","availableVersion":"0.3.0","percent":)" +
                       std::to_string(p) + "}");
  }
  expected.push_back(answer.to_json_text());
  EXPECT_EQ(events_, expected);
  EXPECT_TRUE(update::has_pending(state_));

  // A waiting release makes the next check a no-op that publishes nothing.
  events_.clear();
  // The second check answers Ready without calling the updater, as checks staying at 1 confirms.
  EXPECT_EQ(run(update::app_release_check(state_, ports_)).phase, update::Phase::Ready);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(script_.checks, 1);
}

TEST_F(UpdateTest, WithoutTotalThePercentStaysAtZero) {
  script_.check = std::optional<wexel::Release>(release("0.3.0"));
  script_.chunks = {100, 100, 100};
  run(update::check_once(state_, ports_));
  // Without a total, only the opening percent 0 of the downloading phase is published: checking,
  // then downloading at 0, then ready.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_NE(events_[1].find(R"("percent":0)"), std::string::npos);
  EXPECT_NE(events_[2].find(R"("phase":"ready")"), std::string::npos);
}

TEST_F(UpdateTest, FailuresEndInErrorWithTheirLine) {
  struct Case {
    const char* what;
    std::function<void(Script&)> arrange;
    const char* log;
    const char* snapshot;
  };
  const Case cases[] = {
      {"updater", [](Script& s) { s.create_failure = "bad key"; }, "[updater] initialization failed: bad key",
       R"({"version":"0.2.43","enabled":true,"phase":"error","message":"bad key"})"},
      {"check", [](Script& s) { s.check = std::unexpected(std::string("no route")); }, "[updater] check failed: no route",
       R"({"version":"0.2.43","enabled":true,"phase":"error","message":"no route"})"},
      {"download",
       [](Script& s) {
         s.check = std::optional<wexel::Release>(release("0.3.0"));
         s.chunks = {500};
         s.total = 1000;
         s.download_failure = "`Download request failed with status: 500 Internal Server Error`";
       },
       "[updater] download failed: `Download request failed with status: 500 Internal Server Error`",
       R"({"version":"0.2.43","enabled":true,"phase":"error","availableVersion":"0.3.0","message":"`Download request failed with status: 500 Internal Server Error`"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // script_ and log_ are reset here but state_ is not, so each case starts from the previous
    // case's error status.
    script_ = Script{};
    log_.clear();
    c.arrange(script_);
    EXPECT_EQ(run(update::app_release_check(state_, ports_)).to_json_text(), c.snapshot);
    EXPECT_EQ(log_, std::vector<std::string>{c.log});
    EXPECT_FALSE(update::has_pending(state_));
  }
  // A long failure text is clipped in the status, whole in the log.
  script_ = Script{};
  log_.clear();
  script_.check = std::unexpected(std::string(300, 'e'));
  // The 300 characters become the first 180 followed by one ellipsis character.
  EXPECT_EQ(run(update::app_release_check(state_, ports_)).message, std::string(180, 'e') + "…");
  EXPECT_EQ(log_[0], "[updater] check failed: " + std::string(300, 'e'));
}

TEST_F(UpdateTest, SwitchedOffShowsOnlyDisabled) {
  switch_ = "0";
  script_.check = std::optional<wexel::Release>(release("0.3.0"));
  const std::string disabled = R"({"version":"0.2.43","enabled":false,"phase":"disabled"})";
  EXPECT_EQ(run(update::app_release_check(state_, ports_)).to_json_text(), disabled);
  EXPECT_EQ(run(update::app_release_install(state_, ports_)).to_json_text(), disabled);
  EXPECT_EQ(update::app_release_snapshot(state_, ports_).to_json_text(), disabled);
  // No updater check ran; with the switch at "0" the bodies answer without reaching the updater.
  EXPECT_EQ(script_.checks, 0);
  // The stored status keeps the refusal for when the switch is gone.
  switch_.reset();
  // One of the calls above stored an error carrying the kNoInstallWhenOff text; once the switch is
  // unset, the snapshot shows that error with enabled true.
  EXPECT_EQ(snap(), R"({"version":"0.2.43","enabled":true,"phase":"error","message":"开发构建不安装更新"})");
}

TEST_F(UpdateTest, SecondCheckWaitsForTheFirstAndFindsTheReleaseWaiting) {
  script_.check = std::optional<wexel::Release>(release("0.3.0"));
  script_.chunks = {10};
  std::promise<void> open;
  script_.gate = open.get_future().share();
  auto first = std::async(std::launch::async, [&] { return run(update::app_release_check(state_, ports_)); });
  // The first check is inside its download once it published "downloading".
  while (true) {
    std::lock_guard g(mutex_);
    if (events_.size() == 2) break;
  }
  auto second = std::async(std::launch::async, [&] { return run(update::app_release_check(state_, ports_)); });
  // 50 ms without an answer shows that the second check waits on the check lock still held by the
  // first.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  open.set_value();
  EXPECT_EQ(first.get().phase, update::Phase::Ready);
  EXPECT_EQ(second.get().phase, update::Phase::Ready);
  // Only the first check reached the updater; the second found the release waiting once it got the
  // lock.
  EXPECT_EQ(script_.checks, 1);
}

TEST_F(UpdateTest, InstallOnRequest) {
  // Nothing waiting: the status unchanged, no event.
  EXPECT_EQ(run(update::app_release_install(state_, ports_)).to_json_text(), snap());
  EXPECT_TRUE(events_.empty());

  script_.check = std::optional<wexel::Release>(release("0.3.0"));
  script_.chunks = {3};
  run(update::check_once(state_, ports_));
  events_.clear();
  auto answer = run(update::app_release_install(state_, ports_));
  // The answer is the installing status, published exactly once, and restart is then called once.
  EXPECT_EQ(answer.to_json_text(), R"({"version":"0.2.43","enabled":true,"phase":"installing","availableVersion":"0.3.0"})");
  EXPECT_EQ(events_, std::vector<std::string>{answer.to_json_text()});
  EXPECT_EQ(script_.installed, (std::vector<std::vector<std::uint8_t>>{{'x', 'x', 'x'}}));
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(update::has_pending(state_));
}

TEST_F(UpdateTest, FailedInstallKeepsTheVersionAndTheNextCheckDownloadsAgain) {
  script_.check = std::optional<wexel::Release>(release("0.3.0"));
  script_.chunks = {3};
  run(update::check_once(state_, ports_));
  script_.install = std::unexpected(std::string("disk full"));
  EXPECT_EQ(run(update::app_release_install(state_, ports_)).to_json_text(),
            R"({"version":"0.2.43","enabled":true,"phase":"error","availableVersion":"0.3.0","message":"disk full"})");
  EXPECT_EQ(log_, std::vector<std::string>{"[updater] install failed: disk full"});
  EXPECT_EQ(restarts_, 0);

  // A broken-down install worker reports to the page only.
  run(update::check_once(state_, ports_));
  // The failed install dropped the waiting release, so this check reached the updater again and
  // downloaded anew.
  EXPECT_EQ(script_.checks, 2);
  script_.install_throws = true;
  EXPECT_EQ(run(update::app_release_install(state_, ports_)).message, "worker lost");
  // The thrown exception's text reaches the answer's message but adds no log line; the log still
  // holds only the disk-full line.
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_FALSE(update::has_pending(state_));
}

TEST_F(UpdateTest, InstallAtExitIsQuietAndRestartsNothing) {
  update::install_pending(state_, ports_);  // nothing waiting
  EXPECT_TRUE(script_.installed.empty());

  script_.check = std::optional<wexel::Release>(release("0.3.0"));
  script_.chunks = {2};
  run(update::check_once(state_, ports_));
  events_.clear();
  // Unlike the install command, the install at exit emits nothing and never calls restart.
  update::install_pending(state_, ports_);
  EXPECT_EQ(script_.installed.size(), 1u);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(restarts_, 0);
  EXPECT_FALSE(update::has_pending(state_));

  run(update::check_once(state_, ports_));
  script_.install = std::unexpected(std::string("read-only file system"));
  update::install_pending(state_, ports_);
  EXPECT_EQ(log_, std::vector<std::string>{"[updater] install failed: read-only file system"});
}

TEST(UpdateVersions, NewerByPrecedenceAndBadTextIsAnError) {
  // Each case is compared with the running version 0.2.43. Build metadata is ignored, a
  // pre-release ranks below its release, and numeric parts compare as numbers (0.2.9 is below
  // 0.2.43). A leading v, a missing part, an empty text or a leading zero is an error.
  auto config = update::updater_config({"https://h/{{target}}-{{arch}}.json"}, "key", "0.2.43");
  struct Case {
    const char* offered;
    std::optional<bool> newer;  // nothing: an error
  };
  const Case cases[] = {
      {"0.2.44", true},  {"0.3.0", true},   {"1.0.0-rc.1", true}, {"0.2.43", false}, {"0.2.43+build.7", false},
      {"0.2.43-rc.1", false}, {"0.2.9", false}, {"v0.3.0", std::nullopt}, {"0.3", std::nullopt},
      {"", std::nullopt}, {"0.03.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = config.is_newer(c.offered);
    if (c.newer) {
      ASSERT_TRUE(r) << c.offered;
      EXPECT_EQ(*r, *c.newer) << c.offered;
    } else {
      ASSERT_FALSE(r) << c.offered;
      // An error is recognised only by this phrase in its text.
      EXPECT_NE(r.error().find("is not a semantic version"), std::string::npos);
    }
  }
}

}  // namespace
