#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <vector>

#include "app_inner.h"
#include "open_dialogs.h"

namespace wexel {
namespace {

struct Recorder final : Plugin {
  std::vector<RunEvent::Kind>* seen;
  bool throws;
  Recorder(std::vector<RunEvent::Kind>* seen, bool throws) : seen(seen), throws(throws) {}
  std::string_view name() const override { return "recorder"; }
  std::expected<void, std::string> initialize(App&) override { return {}; }
  void on_event(const App&, const RunEvent& event) override {
    seen->push_back(event.kind);
    if (throws) throw std::ios_base::failure("basic_filebuf::underflow error reading the file");
  }
};

// Run events are delivered from the toolkit's callbacks, where an escaping exception ends the
// program by std::terminate before it could stop anything it started.
TEST(RunEvents, AThrowingReceiverNeitherEscapesNorStopsTheOthersOrTheExit) {
  auto inner = std::make_shared<AppInner>();
  inner->self = inner;
  std::vector<RunEvent::Kind> first, second;
  inner->plugins.push_back(std::make_unique<Recorder>(&first, true));
  inner->plugins.push_back(std::make_unique<Recorder>(&second, false));
  int callbacks = 0;
  inner->callback = [&](const App&, const RunEvent&) {
    ++callbacks;
    throw 42;
  };

  EXPECT_NO_THROW(inner->handle_exit_request(3));
  EXPECT_EQ(second, std::vector{RunEvent::Kind::ExitRequested});
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(inner->exiting);
  EXPECT_EQ(inner->exit_code, 3);
}

// An answer given to a dialog while the program ends would act on a process about to vanish
// (a file truncated, then never written): the exit closes every open dialog as cancelled
// before anything else, and never a window once the display is gone.
TEST(RunEvents, AnExitClosesTheOpenDialogsFirst) {
  auto inner = std::make_shared<AppInner>();
  inner->self = inner;
  std::vector<std::string> seen;
  inner->callback = [&](const App&, const RunEvent&) { seen.push_back("exit requested"); };
  detail::add_open_dialog([&] { seen.push_back("older dialog cancelled"); });
  auto ended = detail::add_open_dialog([&] { seen.push_back("ended dialog cancelled"); });
  detail::add_open_dialog([&] { seen.push_back("newer dialog cancelled"); });
  detail::forget_open_dialog(ended);

  inner->handle_exit_request(0);
  inner->handle_exit_request(0);
  EXPECT_EQ(seen, (std::vector<std::string>{"newer dialog cancelled", "older dialog cancelled", "exit requested",
                                            "exit requested"}));

  seen.clear();
  auto left = detail::add_open_dialog([&] { seen.push_back("dialog cancelled"); });
  inner->handle_exit_request(1, false, AppInner::Toolkit::Gone);
  EXPECT_EQ(seen, std::vector<std::string>{"exit requested"});
  detail::forget_open_dialog(left);
}

}  // namespace
}  // namespace wexel
