#include <gtest/gtest.h>

#include <ios>
#include <vector>

#include "app_inner.h"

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

}  // namespace
}  // namespace wexel
