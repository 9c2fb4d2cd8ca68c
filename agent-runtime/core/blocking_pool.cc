#include "blocking_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace ostine::agent {
namespace {

constexpr auto kWatch = std::chrono::microseconds(200);
constexpr std::size_t kMaxWatching = 2;

// Never destroyed: workers may still be parked in it while the process exits. A forked
// child drops the parent's pool (its workers are gone, and one may have held its lock).
std::atomic<BlockingPool*> g_shared{nullptr};

void forget_shared_in_child() { g_shared.store(nullptr, std::memory_order_relaxed); }

}  // namespace

BlockingPool& BlockingPool::shared() {
  if (BlockingPool* pool = g_shared.load(std::memory_order_acquire)) return *pool;
  static const bool hooked = [] {
    pthread_atfork(nullptr, nullptr, forget_shared_in_child);
    return true;
  }();
  (void)hooked;
  auto* fresh = new BlockingPool;
  BlockingPool* expected = nullptr;
  if (g_shared.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread made it first; this one has no workers yet
  return *expected;
}

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive) : keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::submit(std::vector<Job> jobs) {
  std::unique_lock lock(mutex_);
  const std::size_t count = jobs.size();
  for (auto& job : jobs) queue_.push_back(std::move(job));
  queued_.store(queue_.size(), std::memory_order_release);
  const std::size_t idle = watching_.load(std::memory_order_acquire) + sleeping_;
  // Not enough idle workers: start more. Should that fail, the queued jobs still run on
  // workers that free up.
  for (std::size_t missing = queue_.size() > idle ? queue_.size() - idle : 0; missing > 0; --missing) {
    try {
      std::thread(&BlockingPool::work, this).detach();
      ++threads_;
    } catch (const std::system_error&) {
      if (threads_ == 0) {
        // Nobody would ever run them: take them back so that their caller is not left
        // waiting for jobs that never return.
        queue_.erase(queue_.end() - static_cast<std::ptrdiff_t>(count), queue_.end());
        queued_.store(queue_.size(), std::memory_order_release);
        throw;
      }
      break;
    }
  }
  const bool wake = watching_.load(std::memory_order_acquire) == 0 && sleeping_ > 0;
  lock.unlock();
  if (wake) ready_.notify_one();
}

void BlockingPool::wake_for_queued() {
  std::unique_lock lock(mutex_);
  const std::size_t count = std::min(queue_.size(), sleeping_);
  lock.unlock();
  for (std::size_t i = 0; i < count; ++i) ready_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      // Watch for a while without the lock (unless enough others do), then sleep; end
      // after a long idle time.
      if (watching_.fetch_add(1, std::memory_order_acq_rel) < kMaxWatching) {
        lock.unlock();
        watch_until([this] { return queued_.load(std::memory_order_acquire) != 0; },
                    std::chrono::steady_clock::now() + kWatch);
        watching_.fetch_sub(1, std::memory_order_acq_rel);
        lock.lock();
      } else {
        watching_.fetch_sub(1, std::memory_order_acq_rel);
      }
      if (queue_.empty() && !stopping_) {
        ++sleeping_;
        const bool woken =
            ready_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
        --sleeping_;
        if (!woken) break;
      }
    }
    if (queue_.empty()) break;  // stopping, nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --threads_;
  if (stopping_) ended_.notify_all();
}

}  // namespace ostine::agent
