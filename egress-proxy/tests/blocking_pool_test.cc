/*
 * Tests BlockingPool through Gate, whose jobs park on one condition variable until opened and
 * count how many have started and finished. The tests require that 40 blocked jobs do not delay a
 * 41st, that jobs past the thread cap wait for a free thread, and that threads idle longer than
 * the given time end and are started again when work arrives. Every wait is bounded by kHangGuard,
 * so a broken pool fails the test instead of hanging it.
 */
#include "blocking_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace egress {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 30s;  // never a speed requirement

// Jobs that block until released, counting how many have started and finished.
class Gate {
public:
    std::function<void()> job() {
        return [this] {
            std::unique_lock lock(mutex_);
            ++started_;
            changed_.notify_all();
            // A job counts as started before it blocks, so wait_started sees every job parked
            // here.
            changed_.wait(lock, [this] { return open_; });
            ++finished_;
            changed_.notify_all();
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_started(int n) { return wait([&] { return started_ >= n; }); }
    bool wait_finished(int n) { return wait([&] { return finished_ >= n; }); }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    // wait_for with a predicate returns the predicate's final value, so false means the guard ran
    // out.
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, done);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0, finished_ = 0;
    bool open_ = false;
};

// Polls threads() every millisecond until it equals n, giving up once the guard has passed.
bool wait_for_threads(const BlockingPool& pool, std::size_t n) {
    auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (pool.threads() != n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(BlockingPool, BlockedJobsDoNotHoldUpLaterOnes) {
    BlockingPool pool;
    Gate stuck;
    for (int i = 0; i < 40; ++i) pool.post(stuck.job());
    ASSERT_TRUE(stuck.wait_started(40));
    Gate later;
    pool.post(later.job());
    later.open();
    EXPECT_TRUE(later.wait_finished(1));
    stuck.open();
    EXPECT_TRUE(stuck.wait_finished(40));
}

TEST(BlockingPool, ExtraJobsWaitAtTheCap) {
    BlockingPool pool(3);
    Gate gate;
    for (int i = 0; i < 6; ++i) pool.post(gate.job());
    // With a cap of 3, only three of the six blocked jobs may start. The other three run once the
    // gate opens.
    ASSERT_TRUE(gate.wait_started(3));
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(gate.started(), 3);
    gate.open();
    EXPECT_TRUE(gate.wait_finished(6));
}

TEST(BlockingPool, IdleThreadsEndAndNewOnesStartOnDemand) {
    BlockingPool pool(BlockingPool::kDefaultMaxThreads, 20ms);
    Gate first;
    for (int i = 0; i < 5; ++i) pool.post(first.job());
    ASSERT_TRUE(first.wait_started(5));
    first.open();
    ASSERT_TRUE(first.wait_finished(5));
    // With a 20 ms idle time, every thread must end after the five jobs finish, and the next post
    // must start a fresh one.
    ASSERT_TRUE(wait_for_threads(pool, 0));

    Gate again;
    pool.post(again.job());
    again.open();
    EXPECT_TRUE(again.wait_finished(1));
}

}  // namespace
}  // namespace egress
