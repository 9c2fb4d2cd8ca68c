#pragma once
// A lock for tasks on the run time: a waiter is suspended, never blocked, and the lock is
// granted in the order it was asked for.
//
//   auto held = co_await lock.lock();   // released when `held` goes out of scope

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

namespace wexel {

class AsyncLock {
 public:
  /// Holds the lock until destroyed (or moved from).
  class [[nodiscard]] Guard {
   public:
    Guard() = default;  ///< holds nothing
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock();
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  asio::awaitable<Guard> lock();

 private:
  void unlock();
  struct Slot;
  std::unique_ptr<Slot> slot_;
};

}  // namespace wexel
