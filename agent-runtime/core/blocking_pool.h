// The process's pool of blocking worker threads that run tool executions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostine::agent {

/// Watches for `done()` until `until` without sleeping: the CPU pauses between checks and
/// the thread yields now and then, so that a thread waiting for this core gets it.
/// Answers whether `done()` came true.
template <typename Done>
bool watch_until(Done done, std::chrono::steady_clock::time_point until) {
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    if (i % 64 == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::yield();
    } else {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

// It grows on demand, so that every job of a batch gets a worker of its own, and a worker
// idle for `keep_alive` ends. The shared pool outlives turns: creating threads costs far
// more than a quick tool call.
//
// Waking a sleeping thread is a system call and a trip through the scheduler that costs
// more than a quick tool call itself. So a worker that has just finished a job watches
// the queue for a short while before it sleeps (a few at a time, so that watchers do not
// crowd out the threads with work), a batch wakes at most one worker, and a worker keeps
// taking jobs while there are any: quick jobs are drained by the workers already awake.
// Slow ones still each get a worker: whoever waits for a batch calls `wake_for_queued`
// once the batch has not come back quickly, and that wakes a worker for every job still
// queued.
class BlockingPool {
 public:
  using Job = std::function<void()>;

  /// The process's pool. A forked child gets a pool of its own: workers do not survive
  /// fork().
  static BlockingPool& shared();

  explicit BlockingPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  /// Waits for the queued jobs to run and the workers to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Queues the jobs of one batch at once, starting workers for those that no idle worker
  /// can take, and wakes at most one. Whoever waits for the batch calls
  /// `wake_for_queued` once it has not come back quickly: only then does every job have
  /// a worker of its own. Throws std::system_error when no worker exists and none can be
  /// started; the jobs are then not queued.
  void submit(std::vector<Job> jobs);

  /// Wakes a sleeping worker for every job still queued.
  void wake_for_queued();

  /// Workers alive now.
  std::size_t threads() const;

 private:
  void work();

  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<Job> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> watching_{0};
  std::size_t sleeping_ = 0;
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace ostine::agent
