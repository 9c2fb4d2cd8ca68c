// The turn's run time: a single-threaded reactor on the turn's own thread, for its timed
// waits and for the wake-ups that tool executions send from their worker threads.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace ostine::agent {

class RunTime {
 public:
  /// A run time with its reactor made, or why the system refused its resources.
  static std::expected<RunTime, std::string> create();
  ~RunTime();
  RunTime(RunTime&&) noexcept;
  RunTime& operator=(RunTime&&) noexcept;

  /// Blocks the turn's thread for `duration`.
  void sleep_for(std::chrono::milliseconds duration);

  asio::io_context& context() { return *io_; }

 private:
  explicit RunTime(std::unique_ptr<asio::io_context> io);
  std::unique_ptr<asio::io_context> io_;
};

}  // namespace ostine::agent
