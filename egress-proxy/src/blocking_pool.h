#pragma once
// Threads for blocking or long calls (name lookups, the making of record lines) that must
// not run on the scheduler thread.
// A job that blocks for a long time costs one thread and nothing else: the pool starts a
// thread whenever no idle one is waiting, up to a large cap, and a thread idle for the
// keep-alive time ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace egress {

class BlockingPool {
public:
    static constexpr std::size_t kDefaultMaxThreads = 512;
    static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

    explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                          std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
    /// Waits for the running jobs; jobs not yet started are dropped.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    /// Runs `job` on a pool thread. With every thread busy and the cap reached, the job
    /// waits for the first thread to come free.
    void post(std::function<void()> job);

    /// Threads alive now, busy or idle.
    std::size_t threads() const;

private:
    void work();
    void spawn_locked();
    void reap_locked();

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    // Threads that have ended and wait to be joined, by id.
    std::vector<std::thread::id> ended_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace egress
