#include "wexel/runtime.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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

  // Destroyed while a task waits: the wait ends as aborted instead of never.
  auto doomed = std::make_unique<CancelSignal>();
  std::promise<void> waiting;
  auto strand = asio::make_strand(rt.context());
  auto ended = asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    waiting.set_value();
    co_await doomed->wait();
  }, asio::use_future);
  waiting.get_future().wait();
  // Runs on the task's strand once the step that queued the wait is over.
  asio::post(strand, asio::use_future).get();
  doomed.reset();
  try {
    ended.get();
    ADD_FAILURE() << "the wait ended as if fired";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

struct FreedSignal {
  CancelSignal* signal = new CancelSignal;
  std::atomic<bool> waiting{false};
  std::atomic<bool> freed{false};
};

asio::awaitable<void> wait_then_free(FreedSignal& round) {
  round.waiting = true;
  co_await round.signal->wait();
  delete round.signal;
  round.freed = true;
}

// A task may free the signal as soon as its wait ends, while the call that ended the wait (a
// wait that found the signal fired and posted its own completion, or a fire that cancelled a
// queued wait) may not have returned yet. A late touch of the freed signal corrupts the heap:
// the memory goes straight back to the allocator, whose next round hands it out again. The
// window is a few instructions wide unless the ending thread is preempted in it, so the rounds
// are many, and a task on the bare context, whose completion can run at once on another worker,
// is among them.
TEST(CancelSignal, MayBeFreedAsSoonAsItsWaitEnds) {
  enum class Fired { kBeforeTheWait, kDuringTheWait };
  enum class Task { kSpawned, kBareContext };
  constexpr int kRounds = 5000;
  Runtime& rt = Runtime::instance();
  for (Fired fired : {Fired::kBeforeTheWait, Fired::kDuringTheWait}) {
    for (Task task : {Task::kSpawned, Task::kBareContext}) {
      for (int i = 0; i < kRounds; ++i) {
        FreedSignal round;
        if (fired == Fired::kBeforeTheWait) round.signal->fire();
        if (task == Task::kSpawned) {
          rt.spawn(wait_then_free(round));
        } else {
          asio::co_spawn(rt.context(), wait_then_free(round), asio::detached);
        }
        if (fired == Fired::kDuringTheWait) {
          while (!round.waiting) std::this_thread::yield();
          round.signal->fire();
        }
        while (!round.freed) std::this_thread::yield();
      }
    }
  }
}

// A task must resume on its own strand after every await, whichever thread ends the wait: a
// completion that runs on a plain worker lets the task's next step race with its other branches.
// The outside event (the signal's fire, the lock's release) comes before the task awaits, at a
// moment that varies from round to round while the wait is being set up, or once it is queued.
// The middle window is a few hundred nanoseconds wide, hence thousands of rounds; a task that
// stays on its strand passes however the rounds fall.
enum class Await { kSignal, kSignalOrTimer, kSleep, kOnBlocking, kOnMain, kOnMainAnswer, kLock };
enum class Event { kNone, kBefore, kDuring, kAfter };

struct StrandCase {
  const char* name;
  Await await;
  Event event;
  int rounds;
};

void PrintTo(const StrandCase& c, std::ostream* out) { *out << c.name; }

struct StrandRound {
  CancelSignal signal;
  AsyncLock lock;
  std::optional<AsyncLock::Guard> held;
  std::atomic<bool> ready{false};   // the task is about to await
  std::atomic<bool> queued{false};  // the task has suspended in its await
  std::atomic<bool> branch_off_strand{false};
  std::atomic<const char*> fault{nullptr};  // set once the task ends: "" when all was well
};

bool on_own_strand(const asio::any_io_executor& executor) {
  const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
  return strand != nullptr && strand->running_in_this_thread();
}

// The branch of an `a || b` is where the signal's completion lands; the parent resumes through
// the group, which would hide a branch that ran off the strand.
asio::awaitable<void> signal_branch(StrandRound& round) {
  round.ready = true;
  co_await round.signal.wait();
  // Named: g++ 12 lays out the frame of a coroutine wrongly when an await sits in a condition.
  const auto executor = co_await asio::this_coro::executor;
  if (!on_own_strand(executor)) round.branch_off_strand = true;
}

asio::awaitable<void> await_once(Await what, Event event, std::shared_ptr<StrandRound> round) {
  const auto executor = co_await asio::this_coro::executor;
  if (!on_own_strand(executor)) {
    round->fault = "started off a strand";
    co_return;
  }
  if (event == Event::kAfter) {
    // The strand runs this only once the task has suspended in the await below.
    auto mark_queued = [round] { round->queued = true; };
    asio::post(executor, std::move(mark_queued));
  }
  if (what != Await::kSignalOrTimer) round->ready = true;
  switch (what) {
    case Await::kSignal:
      co_await round->signal.wait();
      break;
    case Await::kSignalOrTimer:
      (void)co_await (signal_branch(*round) || sleep_for(60s));
      break;
    case Await::kSleep:
      co_await sleep_for(100us);
      break;
    case Await::kOnBlocking: {
      auto work = [] { return 1; };
      (void)co_await on_blocking(std::move(work));
      break;
    }
    case Await::kOnMain: {
      auto work = [] { return 1; };
      (void)co_await on_main(std::move(work));
      break;
    }
    case Await::kOnMainAnswer: {
      std::function<void(std::function<void(int)>)> start = [](std::function<void(int)> answer) { answer(1); };
      (void)co_await on_main_answer<int>(std::move(start));
      break;
    }
    case Await::kLock: {
      auto held = co_await round->lock.lock();
      break;
    }
  }
  if (!on_own_strand(executor)) round->fault = "resumed off its strand";
  else if (round->branch_off_strand) round->fault = "a branch resumed off the task's strand";
  else round->fault = "";
}

// Ends the wait from outside the task.
void release(Await what, StrandRound& round) {
  if (what == Await::kLock) round.held.reset();
  else round.signal.fire();
}

class StrandResume : public ::testing::TestWithParam<StrandCase> {};

TEST_P(StrandResume, TaskResumesOnItsOwnStrand) {
  const StrandCase& c = GetParam();
  Runtime& rt = Runtime::instance();
  detail::mark_main_thread();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<std::string> faults;
  // A plain thread drives the rounds and ends the waits; this one runs the main loop.
  std::thread driver([&] {
    volatile unsigned sink = 0;
    for (int i = 0; i < c.rounds && faults.size() < 5; ++i) {
      auto round = std::make_shared<StrandRound>();
      if (c.event == Event::kBefore && c.await != Await::kLock) release(c.await, *round);
      if (c.await == Await::kLock && c.event != Event::kBefore) round->held.emplace(rt.block_on(round->lock.lock()));
      rt.spawn(await_once(c.await, c.event, round));
      if (c.event == Event::kDuring) {
        while (!round->ready) {
        }
        // A different delay each round sweeps the moments around the wait being set up.
        for (unsigned spin = 0; spin < static_cast<unsigned>(i) % 512; ++spin) sink = sink + 1;
        release(c.await, *round);
      } else if (c.event == Event::kAfter) {
        while (!round->queued) std::this_thread::yield();
        release(c.await, *round);
      }
      // Polled rather than blocked on: a sleeping driver makes each round cost a wake-up.
      const char* fault = nullptr;
      while ((fault = round->fault.load()) == nullptr) std::this_thread::yield();
      if (*fault) faults.push_back(std::string(fault) + " in round " + std::to_string(i + 1));
    }
    detail::post_to_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  driver.join();
  g_main_loop_unref(loop);
  EXPECT_EQ(faults, std::vector<std::string>{});
}

const StrandCase kStrandCases[] = {
    {"signal_fired_before", Await::kSignal, Event::kBefore, 200},
    {"signal_fired_during", Await::kSignal, Event::kDuring, 10000},
    {"signal_fired_after", Await::kSignal, Event::kAfter, 200},
    {"signal_or_timer_fired_before", Await::kSignalOrTimer, Event::kBefore, 200},
    {"signal_or_timer_fired_during", Await::kSignalOrTimer, Event::kDuring, 10000},
    {"signal_or_timer_fired_after", Await::kSignalOrTimer, Event::kAfter, 200},
    {"sleep_for", Await::kSleep, Event::kNone, 200},
    {"on_blocking", Await::kOnBlocking, Event::kNone, 200},
    {"on_main", Await::kOnMain, Event::kNone, 200},
    {"on_main_answer", Await::kOnMainAnswer, Event::kNone, 200},
    {"lock_free", Await::kLock, Event::kBefore, 200},
    {"lock_released_during", Await::kLock, Event::kDuring, 2000},
    {"lock_released_after", Await::kLock, Event::kAfter, 200},
};

INSTANTIATE_TEST_SUITE_P(Awaits, StrandResume, ::testing::ValuesIn(kStrandCases),
                         [](const ::testing::TestParamInfo<StrandCase>& info) { return std::string(info.param.name); });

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
