#include "host_groups.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "wexel/runtime.h"

namespace node_host {

using namespace std::chrono_literals;

namespace {
// How long a killed group is waited for; only a process stuck in the kernel takes longer.
constexpr auto kKilledGroupWait = 1s;
constexpr auto kKilledGroupPoll = 10ms;
}  // namespace

HostGroup::HostGroup(std::shared_ptr<wexel::ChildProcess> child, std::chrono::milliseconds stop_grace)
    : child_(std::move(child)), stop_grace_(stop_grace) {}

HostGroup::~HostGroup() {
  // Sends nothing once the group has ended and the host has been reaped.
  child_->signal_group(SIGKILL);
}

asio::awaitable<void> HostGroup::stop() {
  const auto held = co_await lock_.lock();
  if (std::exchange(stopped_, true)) co_return;
  // The stop runs on the exit path: should it fail, the group is still killed here rather than
  // left running.
  std::optional<std::string> failure;
  try {
    co_await child_->stop_group(stop_grace_);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) {
    std::fprintf(stderr, "[host] stopping the host failed: %s; killing its group\n", failure->c_str());
    std::fflush(stderr);
    child_->signal_group(SIGKILL);
  }
}

asio::awaitable<void> HostGroup::kill() {
  child_->signal_group(SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + kKilledGroupWait;
  while (child_->group_alive() && std::chrono::steady_clock::now() < give_up) {
    co_await wexel::sleep_for(kKilledGroupPoll);
  }
}

std::expected<std::shared_ptr<HostGroup>, std::string> HostGroups::start(const wexel::ChildCommand& command,
                                                                        std::chrono::milliseconds stop_grace) {
  // The start happens under the lock, so a `stop_all` that has begun finds every host that
  // started before it, and none starts after it.
  std::lock_guard lock(mutex_);
  if (ending_) return std::unexpected(std::string(kProgramEnding));
  auto child = wexel::ChildProcess::start(command);
  if (!child) return std::unexpected(std::move(child.error()));
  auto group = std::make_shared<HostGroup>(std::move(*child), stop_grace);
  std::erase_if(groups_, [](const std::weak_ptr<HostGroup>& tracked) { return tracked.expired(); });
  groups_.push_back(group);
  return group;
}

bool HostGroups::accepting() const {
  std::lock_guard lock(mutex_);
  return !ending_;
}

asio::awaitable<void> HostGroups::stop_all() {
  std::vector<std::shared_ptr<HostGroup>> tracked;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (const auto& weak : groups_) {
      if (auto group = weak.lock()) tracked.push_back(std::move(group));
    }
  }
  for (const auto& group : tracked) co_await group->stop();
}

}  // namespace node_host
