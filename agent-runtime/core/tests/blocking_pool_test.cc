// The pool of blocking workers on its own: overlap within a batch, many submitters, idle
// workers ending, and a pool that is dropped finishing its jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "blocking_pool.h"

namespace ostine::agent::testing {
namespace {

using namespace std::chrono_literals;

// Counts arrivals; lets waiters wait for a count with a generous bound, so that a broken
// pool fails the test instead of hanging it.
class Gate {
 public:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for_count(int count, std::chrono::seconds bound = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Every job of a batch gets a worker of its own once its waiter asks for them: jobs that
// each wait for all the others finish only if they all run at the same time, also with
// workers left idle (asleep) by an earlier batch.
TEST(BlockingPoolTest, EveryJobOfABatchRunsAtTheSameTime) {
  BlockingPool pool;
  for (int batch_size : {8, 3, 12}) {
    Gate arrived, met, done;
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    std::vector<BlockingPool::Job> batch;
    for (int i = 0; i < batch_size; ++i)
      batch.push_back([&, batch_size] {
        {
          std::lock_guard lock(ids_mutex);
          ids.insert(std::this_thread::get_id());
        }
        arrived.arrive();
        // A job that runs only after another one gave up waiting does not count.
        if (arrived.wait_for_count(batch_size)) met.arrive();
        done.arrive();
      });
    pool.submit(std::move(batch));
    pool.wake_for_queued();  // what a waiter does when its batch is not back at once
    ASSERT_TRUE(done.wait_for_count(batch_size, 60s));
    EXPECT_EQ(met.count(), batch_size) << "batch of " << batch_size;
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(batch_size));
    std::this_thread::sleep_for(5ms);  // let the workers go idle between batches
  }
}

TEST(BlockingPoolTest, JobsFromManySubmittersAllRun) {
  BlockingPool pool;
  constexpr int kSubmitters = 4, kBatches = 50, kJobs = 4;
  std::atomic<int> ran{0};
  Gate done;
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s)
    submitters.emplace_back([&] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<BlockingPool::Job> batch;
        for (int j = 0; j < kJobs; ++j)
          batch.push_back([&] {
            ran.fetch_add(1);
            done.arrive();
          });
        pool.submit(std::move(batch));
      }
    });
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(done.wait_for_count(kSubmitters * kBatches * kJobs));
  EXPECT_EQ(ran.load(), kSubmitters * kBatches * kJobs);
}

TEST(BlockingPoolTest, IdleWorkersEndAfterTheirKeepAlive) {
  BlockingPool pool(20ms);
  Gate done;
  std::vector<BlockingPool::Job> batch(3, [&] { done.arrive(); });
  pool.submit(std::move(batch));
  ASSERT_TRUE(done.wait_for_count(3));
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (pool.threads() != 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.threads(), 0u);
  // A pool whose workers all ended starts new ones for the next batch.
  pool.submit({[&] { done.arrive(); }});
  EXPECT_TRUE(done.wait_for_count(4));
}

TEST(BlockingPoolTest, ADroppedPoolFinishesItsQueuedJobs) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool;
    std::vector<BlockingPool::Job> batch(6, [&] {
      std::this_thread::sleep_for(2ms);
      ran.fetch_add(1);
    });
    pool.submit(std::move(batch));
  }
  EXPECT_EQ(ran.load(), 6);
}

}  // namespace
}  // namespace ostine::agent::testing
