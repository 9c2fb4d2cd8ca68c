#pragma once
// The process groups of the hosts this program has started, each from the moment its host
// starts until it is stopped: while its launch still waits for readiness, and afterwards as
// the HostProcess. The exit stops them all through `HostGroups::stop_all`, and from then on no
// host starts and no launch hands a host out. Otherwise a host whose launch had not finished
// when the program ended would outlive it (the program ends with _exit, so nothing of an
// unfinished launch is cleaned up), and keep the data store locked against the next start.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "wexel/async_lock.h"
#include "wexel/child_process.h"

namespace node_host {

/// Why a host is neither started nor handed out once the exit has begun.
inline constexpr std::string_view kProgramEnding = "the program is ending";

/// One started host's process group (the host's process id is its group id). Owned by its
/// launch, then by the HostProcess the launch hands out.
class HostGroup {
 public:
  HostGroup(std::shared_ptr<wexel::ChildProcess> child, std::chrono::milliseconds stop_grace);
  /// The group must not outlive its owner: whatever is left of it gets SIGKILL.
  ~HostGroup();
  HostGroup(const HostGroup&) = delete;
  HostGroup& operator=(const HostGroup&) = delete;

  const std::shared_ptr<wexel::ChildProcess>& child() const { return child_; }

  /// SIGTERM to the group and up to the stop grace for all of it to end, then SIGKILL to
  /// whatever is left; resumes once the group has ended. Only the first call stops: a call
  /// made while it runs resumes after it, a later one at once. Never fails (should the stop
  /// itself fail, the group gets SIGKILL at once and the failure is logged).
  asio::awaitable<void> stop();

  /// SIGKILL to the group; resumes once nothing of it is left (a process stuck in the kernel is
  /// waited for at most 1 s). For a launch that failed.
  asio::awaitable<void> kill();

 private:
  const std::shared_ptr<wexel::ChildProcess> child_;
  const std::chrono::milliseconds stop_grace_;
  wexel::AsyncLock lock_;
  bool stopped_ = false;  ///< under lock_
};

class HostGroups {
 public:
  /// Starts `command` as a host (wexel::ChildProcess::start) and keeps track of its group
  /// until the group is stopped or dropped. Once `stop_all` has begun it starts nothing and
  /// fails with kProgramEnding; otherwise it fails with the child's start error text.
  std::expected<std::shared_ptr<HostGroup>, std::string> start(const wexel::ChildCommand& command,
                                                              std::chrono::milliseconds stop_grace);

  /// False once `stop_all` has begun: a launch that becomes ready after that hands nothing out.
  bool accepting() const;

  /// Refuses every later start, then stops each group still tracked (`HostGroup::stop`), the
  /// ones whose launch has not finished included; resumes once they have all ended. A group
  /// already stopped returns at once, so a host stopped before costs nothing here.
  asio::awaitable<void> stop_all();

 private:
  mutable std::mutex mutex_;
  bool ending_ = false;
  std::vector<std::weak_ptr<HostGroup>> groups_;
};

}  // namespace node_host
