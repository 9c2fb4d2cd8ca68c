#include "exit_steps.h"

#include <gtest/gtest.h>

#include <ios>
#include <stdexcept>
#include <vector>

#include "wexel/runtime.h"

namespace shell {
namespace {

using Log = std::vector<std::string>;

void run(ExitPorts ports) { wexel::Runtime::instance().block_on(exit_steps(std::move(ports))); }

// A failing step must neither leave the exit (the process would end by std::terminate, with the
// host's group still running) nor keep the waiting update from being installed.
TEST(ExitSteps, AFailingStepIsLoggedAndTheNextStillRuns) {
  struct Case {
    const char* name;
    bool stop_throws;
    bool install_throws;
    Log expected;
  };
  const Case cases[] = {
      {"both succeed", false, false, {"stop", "install"}},
      {"the stop throws", true, false,
       {"stop", "[exit] stopping the host failed: basic_filebuf::underflow error reading the file: "
                "No such process",
        "install"}},
      {"the install throws", false, true, {"stop", "install", "[exit] installing the waiting update failed: disk full"}},
  };
  for (const Case& c : cases) {
    Log log;
    ExitPorts ports;
    ports.stop_host = [&]() -> asio::awaitable<void> {
      log.push_back("stop");
      if (c.stop_throws) {
        throw std::ios_base::failure("basic_filebuf::underflow error reading the file",
                                     std::error_code(ESRCH, std::generic_category()));
      }
      co_return;
    };
    ports.install_update = [&] {
      log.push_back("install");
      if (c.install_throws) throw std::runtime_error("disk full");
    };
    ports.log = [&](const std::string& line) { log.push_back(line); };
    EXPECT_NO_THROW(run(ports)) << c.name;
    EXPECT_EQ(log, c.expected) << c.name;
  }
}

TEST(ExitSteps, AnythingThrownIsCaughtAlsoWithoutALog) {
  int installs = 0;
  ExitPorts ports;
  ports.stop_host = []() -> asio::awaitable<void> {
    throw 7;
    co_return;
  };
  ports.install_update = [&] { ++installs; };
  EXPECT_NO_THROW(run(ports));
  EXPECT_EQ(installs, 1);
}

}  // namespace
}  // namespace shell
