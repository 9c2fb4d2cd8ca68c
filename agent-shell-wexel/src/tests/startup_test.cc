/*
 * Drives run_startup against a fake World that records every side effect: each port appends a step
 * name to a shared log, so tests can assert the order of spawn, register, window, dialog, hand-off
 * and after. A test sets launch, window_result and hand_off_answer before start, which co_spawns
 * the start-up on a fresh strand and hands back a future. A flow that ends in a dialog suspends in
 * show_dialog on dialog_closed. The test waits on shown, checks the dialog, then fires the signal
 * through close_dialog so the start-up can finish and record its exit code.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "wexel/runtime.h"

namespace shell {
namespace {

// Records what the start-up does to the world. A dialog stays open until the test closes it.
struct World {
  // The default launch succeeds with a null host process and this URL. The first test expects the
  // window to open exactly this URL.
  std::expected<HostLaunch, std::string> launch = HostLaunch{nullptr, "http://127.0.0.1:4123/"};
  // A default-constructed expected<void> holds success, so create_window succeeds unless a test
  // stores an unexpected value here.
  std::expected<void, std::string> window_result;
  std::optional<bool> hand_off_answer;  // none: no hand-off available

  // Guards log and exits against writes from the port callbacks, which run on the runtime's strand
  // rather than the test thread.
  std::mutex mutex;
  std::vector<std::string> log;
  std::optional<wexel::WindowConfig> window;
  std::optional<wexel::MessageDialog> dialog;
  // Set only by show_dialog, so a run that showed two dialogs would make the second set_value
  // throw.
  std::promise<void> dialog_shown;
  // Taken from the promise at construction, so the test can wait on it before the dialog port has
  // run.
  std::future<void> shown = dialog_shown.get_future();
  // Until fire() is called, show_dialog stays suspended, standing in for a dialog the user has not
  // yet dismissed.
  wexel::CancelSignal dialog_closed;
  std::vector<int> exits;

  void note(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  }

  StartupPorts ports() {
    StartupPorts p;
    // Returns whatever launch holds when the port runs, so tests must set it before calling start.
    p.spawn_host = [this]() -> asio::awaitable<std::expected<HostLaunch, std::string>> {
      note("spawn");
      co_return launch;
    };
    p.register_host = [this](std::shared_ptr<node_host::HostProcess>) { note("register"); };
    p.create_window = [this](wexel::WindowConfig w) -> asio::awaitable<std::expected<void, std::string>> {
      note("window");
      window = std::move(w);
      co_return window_result;
    };
    p.show_dialog = [this](wexel::MessageDialog d) -> asio::awaitable<void> {
      note("dialog");
      dialog = std::move(d);
      dialog_shown.set_value();
      co_await dialog_closed.wait();
    };
    // Exit codes go to exits, never to log, so the log sequences in the tests never include an
    // exit step.
    p.request_exit = [this](int code) {
      std::lock_guard lock(mutex);
      exits.push_back(code);
    };
    if (hand_off_answer) {
      p.hand_off = [this]() -> asio::awaitable<bool> {
        note("hand-off");
        co_return *hand_off_answer;
      };
    }
    p.after_window = [this]() -> asio::awaitable<void> {
      note("after");
      co_return;
    };
    return p;
  }

  /// Starts the start-up on a strand of its own, as the program does; its end is the future's.
  std::future<void> start(const DesktopConfig& config) {
    // use_future turns the coroutine's completion into a std::future, and an exception escaping
    // run_startup would surface from get().
    return asio::co_spawn(asio::make_strand(wexel::Runtime::instance().context()), run_startup(config, ports()),
                          asio::use_future);
  }
  /// Closes the dialog once it is shown and waits for the start-up's end.
  void close_dialog(std::future<void>& done) {
    // Waiting for shown first guarantees the dialog has been stored before the signal fires;
    // done.get() then blocks until the start-up ends.
    shown.wait();
    dialog_closed.fire();
    done.get();
  }
};

// Tests expect window and dialog titles built from the second argument.
const DesktopConfig kConfig("ostine", "Ostine", ".ostine");
using Log = std::vector<std::string>;

TEST(Startup, ReadyHostIsRegisteredBeforeTheWindowOpens) {
  World w;
  w.start(kConfig).get();
  EXPECT_EQ(w.log, (Log{"spawn", "register", "window", "after"}));
  ASSERT_TRUE(w.window);
  EXPECT_EQ(w.window->label, "main");
  EXPECT_EQ(w.window->url, "http://127.0.0.1:4123/");
  EXPECT_EQ(w.window->title, "Ostine");
  EXPECT_EQ(w.window->width, 1200);
  EXPECT_EQ(w.window->height, 800);
  EXPECT_EQ(w.window->min_size, (std::pair{900, 650}));
  ASSERT_TRUE(w.window->navigation_filter);
  // Another path on the same host and port passes, while port 4124 is refused, so the filter
  // checks the origin and not just the host.
  EXPECT_TRUE(w.window->navigation_filter("http://127.0.0.1:4123/settings", wexel::NavigationScope::AnyFrame));
  EXPECT_FALSE(w.window->navigation_filter("http://127.0.0.1:4124/", wexel::NavigationScope::AnyFrame));
  EXPECT_TRUE(w.exits.empty());
}

// A launch error skips register and window; the dialog body is the launch error verbatim, and exit
// 1 comes only after the dialog closes.
TEST(Startup, LaunchErrorShowsItsTextAndClosingExitsWithOne) {
  World w;
  w.launch = std::unexpected("Node host did not become ready within 30 seconds");
  auto done = w.start(kConfig);
  // Waits for the dialog only, so the checks below run while the start-up is still suspended
  // inside show_dialog.
  w.shown.wait();
  EXPECT_EQ(w.log, (Log{"spawn", "dialog"}));
  ASSERT_TRUE(w.dialog);
  EXPECT_EQ(w.dialog->title, "Ostine 无法启动");
  EXPECT_EQ(w.dialog->body, "Node host did not become ready within 30 seconds");
  EXPECT_EQ(w.dialog->kind, wexel::DialogKind::Error);
  EXPECT_TRUE(w.exits.empty());  // not before the dialog is closed
  w.close_dialog(done);
  EXPECT_EQ(w.exits, std::vector<int>{1});
}

// Occupied-store markers match only as exact-case substrings: all-lowercase or spaced title-case
// spellings do not count.
TEST(Startup, OccupiedStoreMarkersAreCaseSensitiveSubstrings) {
  struct Case { const char* error; bool occupied; };
  const Case cases[] = {
      {"Node host exited before reporting readiness: exit status: 1\nStoreAlreadyOwnedError: lock held", true},
      {"the store already owned by pid 7", true},
      {"storealreadyownederror", false},
      {"Store Already Owned", false},
      {"Node host exited before reporting readiness", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_occupied_store(c.error), c.occupied) << c.error;
    World w;
    w.launch = std::unexpected(c.error);
    auto done = w.start(kConfig);
    w.close_dialog(done);
    ASSERT_TRUE(w.dialog) << c.error;
    EXPECT_EQ(w.dialog->title, c.occupied ? "Ostine 无法再开一个" : "Ostine 无法启动") << c.error;
    EXPECT_EQ(w.dialog->kind, c.occupied ? wexel::DialogKind::Warning : wexel::DialogKind::Error);
    // An occupied-store dialog carries its own body text, checked in OccupiedStoreDialogText, so
    // only other errors must echo the launch text.
    if (!c.occupied) {
      EXPECT_EQ(w.dialog->body, c.error);
    }
  }
}

TEST(Startup, OccupiedStoreDialogText) {
  auto d = occupied_store_dialog("Ostine");
  EXPECT_EQ(d.body,
            "再打开一次Ostine时，会回到已经打开的窗口。\n\n"
            "这次没有回到那个窗口，是因为本地数据库正被另一个进程占用。如果终端里还在跑 pnpm dev:bs，"
            "先在那个终端按 Ctrl+C 停掉，再重新打开Ostine。\n\n"
            "重新启动后的开发服务会使用单独的数据目录，之后可以和桌面版同时开。");
}

// A successful hand-off ends the start-up with exit 0 and no dialog, so get() returns without
// close_dialog and register never runs.
TEST(Startup, SuccessfulHandOffExitsWithZeroAndShowsNothing) {
  World w;
  w.launch = std::unexpected("StoreAlreadyOwnedError");
  w.hand_off_answer = true;
  w.start(kConfig).get();
  EXPECT_EQ(w.log, (Log{"spawn", "hand-off"}));
  EXPECT_EQ(w.exits, std::vector<int>{0});
}

TEST(Startup, FailedHandOffShowsTheOccupiedDialog) {
  World w;
  w.launch = std::unexpected("StoreAlreadyOwnedError");
  w.hand_off_answer = false;
  auto done = w.start(kConfig);
  w.close_dialog(done);
  EXPECT_EQ(w.log, (Log{"spawn", "hand-off", "dialog"}));
  EXPECT_EQ(w.exits, std::vector<int>{1});
}

// The host is registered before create_window fails, and the dialog shows the window error text;
// after_window never runs.
TEST(Startup, WindowFailureKeepsTheHostRegisteredAndShowsTheShellsText) {
  World w;
  w.window_result = std::unexpected("a window with the label main already exists");
  auto done = w.start(kConfig);
  w.close_dialog(done);
  EXPECT_EQ(w.log, (Log{"spawn", "register", "window", "dialog"}));
  EXPECT_EQ(w.dialog->body, "a window with the label main already exists");
  EXPECT_EQ(w.exits, std::vector<int>{1});
}

}  // namespace
}  // namespace shell
