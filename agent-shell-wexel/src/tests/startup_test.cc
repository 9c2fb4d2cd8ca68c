#include "startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace shell {
namespace {

// Records what the worker does to the world.
struct World {
  std::expected<HostLaunch, std::string> launch = HostLaunch{nullptr, "http://127.0.0.1:4123/"};
  std::expected<void, std::string> window_result;
  std::optional<bool> hand_off_answer;  // none: no hand-off available

  std::vector<std::string> log;
  std::optional<wexel::WindowConfig> window;
  std::optional<wexel::MessageDialog> dialog;
  std::function<void()> close_dialog;
  std::vector<int> exits;

  StartupPorts ports() {
    StartupPorts p;
    p.spawn_host = [this] { log.push_back("spawn"); return launch; };
    p.register_host = [this](std::shared_ptr<node_host::HostProcess>) { log.push_back("register"); };
    p.create_window = [this](wexel::WindowConfig w) {
      log.push_back("window");
      window = std::move(w);
      return window_result;
    };
    p.show_dialog = [this](wexel::MessageDialog d, std::function<void()> on_close) {
      log.push_back("dialog");
      dialog = std::move(d);
      close_dialog = std::move(on_close);
    };
    p.request_exit = [this](int code) { exits.push_back(code); };
    if (hand_off_answer) {
      p.hand_off = [this] { log.push_back("hand-off"); return *hand_off_answer; };
    }
    p.after_window = [this] { log.push_back("after"); };
    return p;
  }
};

const DesktopConfig kConfig("ostine", "Ostine", ".ostine");
using Log = std::vector<std::string>;

TEST(Startup, ReadyHostIsRegisteredBeforeTheWindowOpens) {
  World w;
  run_startup(kConfig, w.ports());
  EXPECT_EQ(w.log, (Log{"spawn", "register", "window", "after"}));
  ASSERT_TRUE(w.window);
  EXPECT_EQ(w.window->label, "main");
  EXPECT_EQ(w.window->url, "http://127.0.0.1:4123/");
  EXPECT_EQ(w.window->title, "Ostine");
  EXPECT_EQ(w.window->width, 1200);
  EXPECT_EQ(w.window->height, 800);
  EXPECT_EQ(w.window->min_size, (std::pair{900, 650}));
  ASSERT_TRUE(w.window->navigation_filter);
  EXPECT_TRUE(w.window->navigation_filter("http://127.0.0.1:4123/settings", wexel::NavigationScope::AnyFrame));
  EXPECT_FALSE(w.window->navigation_filter("http://127.0.0.1:4124/", wexel::NavigationScope::AnyFrame));
  EXPECT_TRUE(w.exits.empty());
}

TEST(Startup, LaunchErrorShowsItsTextAndClosingExitsWithOne) {
  World w;
  w.launch = std::unexpected("Node host did not become ready within 30 seconds");
  run_startup(kConfig, w.ports());
  EXPECT_EQ(w.log, (Log{"spawn", "dialog"}));
  ASSERT_TRUE(w.dialog);
  EXPECT_EQ(w.dialog->title, "Ostine 无法启动");
  EXPECT_EQ(w.dialog->body, "Node host did not become ready within 30 seconds");
  EXPECT_EQ(w.dialog->kind, wexel::DialogKind::Error);
  EXPECT_TRUE(w.exits.empty());  // not before the dialog is closed
  w.close_dialog();
  EXPECT_EQ(w.exits, std::vector<int>{1});
}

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
    run_startup(kConfig, w.ports());
    ASSERT_TRUE(w.dialog) << c.error;
    EXPECT_EQ(w.dialog->title, c.occupied ? "Ostine 无法再开一个" : "Ostine 无法启动") << c.error;
    EXPECT_EQ(w.dialog->kind, c.occupied ? wexel::DialogKind::Warning : wexel::DialogKind::Error);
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

TEST(Startup, SuccessfulHandOffExitsWithZeroAndShowsNothing) {
  World w;
  w.launch = std::unexpected("StoreAlreadyOwnedError");
  w.hand_off_answer = true;
  run_startup(kConfig, w.ports());
  EXPECT_EQ(w.log, (Log{"spawn", "hand-off"}));
  EXPECT_EQ(w.exits, std::vector<int>{0});
}

TEST(Startup, FailedHandOffShowsTheOccupiedDialog) {
  World w;
  w.launch = std::unexpected("StoreAlreadyOwnedError");
  w.hand_off_answer = false;
  run_startup(kConfig, w.ports());
  EXPECT_EQ(w.log, (Log{"spawn", "hand-off", "dialog"}));
  w.close_dialog();
  EXPECT_EQ(w.exits, std::vector<int>{1});
}

TEST(Startup, WindowFailureKeepsTheHostRegisteredAndShowsTheShellsText) {
  World w;
  w.window_result = std::unexpected("a window with the label main already exists");
  run_startup(kConfig, w.ports());
  EXPECT_EQ(w.log, (Log{"spawn", "register", "window", "dialog"}));
  EXPECT_EQ(w.dialog->body, "a window with the label main already exists");
  w.close_dialog();
  EXPECT_EQ(w.exits, std::vector<int>{1});
}

}  // namespace
}  // namespace shell
