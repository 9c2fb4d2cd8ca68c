#include "wexel/runtime.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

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
    co_return co_await on_blocking([] { return Runtime::instance().on_worker_thread(); });
  }()));
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<int> {
                 co_return co_await on_blocking([]() -> int { throw std::runtime_error("boom"); });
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
    result = co_await on_main([&] {
      ran_on = std::this_thread::get_id();
      return 7;
    });
    try {
      co_await on_main([]() -> void { throw std::runtime_error("in main"); });
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
    EXPECT_TRUE(Runtime::instance().on_worker_thread()) << "the task resumes on the run time";
    co_await on_main([loop] { g_main_loop_quit(loop); });
  };
  Runtime::instance().spawn(task());
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_EQ(ran_on, main_id);
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(rethrown);
}

}  // namespace
}  // namespace wexel
