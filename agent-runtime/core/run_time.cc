#include "run_time.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace ostine::agent {

std::expected<RunTime, std::string> RunTime::create() {
  try {
    auto io = std::make_unique<asio::io_context>(1);
    // The reactor (its epoll and wake-up descriptors) is made with the first timer; make
    // it now, so that a run time that cannot be had fails here, before the turn starts.
    asio::steady_timer make_reactor(*io);
    return RunTime(std::move(io));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

RunTime::RunTime(std::unique_ptr<asio::io_context> io) : io_(std::move(io)) {}
RunTime::~RunTime() = default;
RunTime::RunTime(RunTime&&) noexcept = default;
RunTime& RunTime::operator=(RunTime&&) noexcept = default;

void RunTime::sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(*io_, duration);
  std::error_code ec;
  timer.wait(ec);
}

}  // namespace ostine::agent
