#include "blocking_pool.h"

#include <algorithm>
#include <system_error>

namespace egress {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : threads) t.join();
}

void BlockingPool::post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    reap_locked();
    // Idle threads that will each take one job; only a job beyond them needs a new thread.
    if (jobs_.size() <= idle_) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    if (threads_.size() - ended_.size() < max_threads_) spawn_locked();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - ended_.size();
}

void BlockingPool::spawn_locked() {
    try {
        threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Out of threads for now: the job waits for a running thread, and the next post
        // tries again.
    }
}

void BlockingPool::reap_locked() {
    for (std::thread::id id : ended_) {
        auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
        if (it == threads_.end()) continue;
        it->join();
        threads_.erase(it);
    }
    ended_.clear();
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) return;
        ++idle_;
        bool woken = wake_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woken) {
            // Joined by a later post or by the destructor; it must not touch the pool
            // once the lock is released.
            ended_.push_back(std::this_thread::get_id());
            return;
        }
    }
}

}  // namespace egress
