#pragma once
// A lock whose waiters are resumed instead of blocked: a waiter hands in a resume function,
// which runs at once when the lock is free and otherwise when the holder releases it, in
// the order of arrival.

#include <deque>
#include <functional>
#include <mutex>

namespace python_runner {

class AsyncLock {
 public:
  /// `resume` runs on the calling thread when the lock is free, else on the releasing one.
  void acquire(std::function<void()> resume) {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        waiters_.push_back(std::move(resume));
        return;
      }
      held_ = true;
    }
    resume();
  }

  /// Hands the lock to the oldest waiter, or frees it.
  void release() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace python_runner
