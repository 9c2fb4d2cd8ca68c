#include "wexel/runtime.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

#include "main_thread.h"
#include "wexel/async_lock.h"

namespace wexel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Runtime, BlockOnGivesTheResultOrRethrows) {
  Runtime& rt = Runtime::instance();
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
  EXPECT_TRUE(rt.block_on([]() -> asio::awaitable<bool> { co_return Runtime::instance().on_worker_thread(); }()));
  EXPECT_FALSE(rt.on_worker_thread());
}

// `a || b` cancels the losing branch from the thread of the branch that ended; that is safe
// only when the two never run at once. Each branch here holds its thread for a while without
// yielding, as a step of real work may: two worker threads would run them side by side.
asio::awaitable<bool> branches_overlap() {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto branch = [&]() -> asio::awaitable<void> {
    for (int step = 0; step < 3; ++step) {
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::sleep_for(50ms);
      inside.fetch_sub(1);
      const auto here = co_await asio::this_coro::executor;
      co_await asio::post(here, asio::use_awaitable);
    }
  };
  co_await (branch() && branch());
  co_return overlap.load();
}

TEST(Runtime, BranchesOfOneTaskNeverRunAtOnce) {
  Runtime& rt = Runtime::instance();
  EXPECT_FALSE(rt.block_on(branches_overlap())) << "block_on";

  std::promise<bool> spawned;
  auto task = [&]() -> asio::awaitable<void> { spawned.set_value(co_await branches_overlap()); };
  rt.spawn(task());
  EXPECT_FALSE(spawned.get_future().get()) << "spawn";
}

TEST(CancelSignal, WakesWaitersBeforeAndAfterTheFire) {
  Runtime& rt = Runtime::instance();
  CancelSignal signal;
  // Fired while a task waits: the wait wins the race against a long timer.
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    signal.fire();
  });
  auto first = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (signal.wait() || sleep_for(60s));
    co_return r.index();
  }());
  firer.join();
  EXPECT_EQ(first, 0u);
  EXPECT_TRUE(signal.fired());
  // Already fired: a later wait returns at once.
  rt.block_on(signal.wait());

  // Not fired: the timer wins and the wait is cancelled without harm.
  CancelSignal idle;
  auto second = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (idle.wait() || sleep_for(10ms));
    co_return r.index();
  }());
  EXPECT_EQ(second, 1u);
  EXPECT_FALSE(idle.fired());
}

TEST(AsyncLock, GrantsInTheOrderAsked) {
  Runtime& rt = Runtime::instance();
  AsyncLock lock;
  std::vector<int> order;
  auto held = rt.block_on(lock.lock());
  // The strand starts the waiters one after another, so they ask in this order; each then
  // waits suspended, holding no thread, while this thread holds the lock.
  auto strand = asio::make_strand(rt.context());
  std::vector<std::future<void>> waiters;
  for (int i = 1; i <= 6; ++i) {
    waiters.push_back(asio::co_spawn(strand, [&, i]() -> asio::awaitable<void> {
      auto mine = co_await lock.lock();
      order.push_back(i);
    }, asio::use_future));
  }
  asio::post(strand, asio::use_future).get();
  { auto released = std::move(held); }
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(AsyncGate, LetsAtMostItsNumberThroughInTheOrderAsked) {
  Runtime& rt = Runtime::instance();
  AsyncGate gate(2);
  std::mutex mutex;
  std::vector<int> order;
  int holding = 0, most = 0;
  auto count_in = [&](int who) {
    std::lock_guard lock(mutex);
    if (who) order.push_back(who);
    most = std::max(most, ++holding);
  };
  auto count_out = [&] {
    std::lock_guard lock(mutex);
    --holding;
  };
  auto first = rt.block_on(gate.enter());
  count_in(0);
  auto second = rt.block_on(gate.enter());
  count_in(0);
  // Each waiter keeps its place until told to leave, so a gate that let more through would
  // show more holders at once.
  std::vector<std::unique_ptr<CancelSignal>> leave;
  for (int i = 0; i < 6; ++i) leave.push_back(std::make_unique<CancelSignal>());
  auto strand = asio::make_strand(rt.context());
  std::vector<std::future<void>> waiters;
  for (int i = 1; i <= 6; ++i) {
    waiters.push_back(asio::co_spawn(strand, [&, i]() -> asio::awaitable<void> {
      auto pass = co_await gate.enter();
      count_in(i);
      co_await leave[i - 1]->wait();
      count_out();
    }, asio::use_future));
  }
  asio::post(strand, asio::use_future).get();
  auto entered = [&](std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mutex);
        if (order.size() >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  count_out();
  { auto gone = std::move(first); }
  ASSERT_TRUE(entered(1));
  count_out();
  { auto gone = std::move(second); }
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(entered(std::min(i + 1, 6))) << "waiter " << i + 1 << " never got through";
    leave[i - 1]->fire();
  }
  for (auto& w : waiters) w.get();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(OnBlocking, RunsOffTheRunTimeAndResumesWithTheResultOrTheException) {
  Runtime& rt = Runtime::instance();
  EXPECT_FALSE(rt.block_on([]() -> asio::awaitable<bool> {
    auto where = [] { return Runtime::instance().on_worker_thread(); };
    co_return co_await on_blocking(std::move(where));
  }()));
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<int> {
                 auto fail = []() -> int { throw std::runtime_error("boom"); };
                 co_return co_await on_blocking(std::move(fail));
               }()),
               std::runtime_error);
}

TEST(OnMain, RunsOnTheMainLoopThreadAndResumesWithTheResult) {
  detail::mark_main_thread();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const std::thread::id main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  std::optional<int> result;
  bool rethrown = false;
  // The closure must outlive the task, which refers to its captures.
  auto task = [&]() -> asio::awaitable<void> {
    auto answer = [&] {
      ran_on = std::this_thread::get_id();
      return 7;
    };
    result = co_await on_main(std::move(answer));
    try {
      auto fail = []() -> void { throw std::runtime_error("in main"); };
      co_await on_main(std::move(fail));
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
    EXPECT_TRUE(Runtime::instance().on_worker_thread()) << "the task resumes on the run time";
    auto quit = [loop] { g_main_loop_quit(loop); };
    co_await on_main(std::move(quit));
  };
  Runtime::instance().spawn(task());
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_EQ(ran_on, main_id);
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(rethrown);
}

// The helpers own the callable they are given and must destroy it exactly once, also when the
// awaiting task runs on a strand (as the runner's install does): a closure destroyed twice
// drops a reference it never took, and a strand destroyed twice frees its state under the task.
enum class Helper { kOnBlocking, kOnMain, kOnMainAnswer };
enum class Executor { kPlain, kStrand };

class HelperOwnership : public ::testing::TestWithParam<std::tuple<Helper, Executor>> {};

TEST_P(HelperOwnership, DestroysTheCallableOnceAndResumesOnTheTasksExecutor) {
  constexpr int kCalls = 40;
  const auto [helper, where] = GetParam();
  detail::mark_main_thread();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto token = std::make_shared<int>(7);
  // Spare references keep the count well above zero, so a wrong count is read, not freed memory.
  const std::vector<std::shared_ptr<int>> spares(kCalls * 4, token);
  const long expected = token.use_count();
  std::vector<std::string> faults;

  auto strand = asio::make_strand(Runtime::instance().context());
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kCalls; ++i) {
      int value = 0;
      switch (helper) {
        case Helper::kOnBlocking: {
          auto work = [token] { return *token; };
          value = co_await on_blocking(std::move(work));
          break;
        }
        case Helper::kOnMain: {
          auto work = [token] { return *token; };
          value = co_await on_main(std::move(work));
          break;
        }
        case Helper::kOnMainAnswer: {
          std::function<void(std::function<void(int)>)> start = [token](std::function<void(int)> answer) {
            answer(*token);
          };
          value = co_await on_main_answer<int>(std::move(start));
          break;
        }
      }
      // The helper's own copies may still be on their way out on another thread; fewer
      // references than before, though, means one was dropped that was never taken.
      const char* fault = nullptr;
      if (value != 7) fault = "wrong result";
      else if (token.use_count() < expected) fault = "callable destroyed more often than made";
      else if (where == Executor::kStrand && !strand.running_in_this_thread()) fault = "resumed off its strand";
      else if (!Runtime::instance().on_worker_thread()) fault = "resumed off the run time";
      if (fault) {
        faults.push_back(std::string(fault) + " after call " + std::to_string(i + 1) + " (count " +
                         std::to_string(token.use_count()) + ", expected " + std::to_string(expected) + ")");
        co_return;
      }
    }
  };
  auto done = [&](std::exception_ptr error) {
    if (error) faults.push_back("the task failed");
    // Through the loop: a quit that comes before the loop runs would be lost.
    detail::post_to_main([loop] { g_main_loop_quit(loop); });
  };
  if (where == Executor::kStrand) {
    asio::co_spawn(strand, task(), done);
  } else {
    asio::co_spawn(Runtime::instance().context(), task(), done);
  }
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_EQ(faults, std::vector<std::string>{});
  // Once the other threads let go of their copies, every reference the calls took is back.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (token.use_count() > expected && std::chrono::steady_clock::now() < give_up) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(token.use_count(), expected);
}

std::string helper_case_name(const ::testing::TestParamInfo<std::tuple<Helper, Executor>>& info) {
  static const char* const helpers[] = {"on_blocking", "on_main", "on_main_answer"};
  return std::string(helpers[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) == Executor::kStrand ? "_strand" : "_plain");
}

INSTANTIATE_TEST_SUITE_P(Helpers, HelperOwnership,
                         ::testing::Combine(::testing::Values(Helper::kOnBlocking, Helper::kOnMain,
                                                              Helper::kOnMainAnswer),
                                            ::testing::Values(Executor::kPlain, Executor::kStrand)),
                         helper_case_name);

}  // namespace
}  // namespace wexel
