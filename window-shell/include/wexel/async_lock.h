#pragma once
// Locks for tasks on the run time: a waiter is suspended, never blocked, and let in in the
// order it asked.
//
//   auto held = co_await lock.lock();    // released when `held` goes out of scope
//   auto pass = co_await gate.enter();   // at most the gate's number of holders at once

#include <cstddef>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

namespace wexel {

/// Lets at most a fixed number of holders through at once; the others wait their turn.
class AsyncGate {
 public:
  /// Holds one place until destroyed (or moved from).
  class [[nodiscard]] Pass {
   public:
    Pass() = default;  ///< holds nothing
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }

   private:
    friend class AsyncGate;
    explicit Pass(AsyncGate* gate) : gate_(gate) {}
    AsyncGate* gate_ = nullptr;
  };

  /// `places` below 1 counts as 1.
  explicit AsyncGate(std::size_t places);
  ~AsyncGate();
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  asio::awaitable<Pass> enter();

 private:
  void leave();
  struct Places;
  std::unique_ptr<Places> places_;
};

/// A gate of one.
class AsyncLock {
 public:
  using Guard = AsyncGate::Pass;

  AsyncLock() : gate_(1) {}
  asio::awaitable<Guard> lock() { return gate_.enter(); }

 private:
  AsyncGate gate_;
};

}  // namespace wexel
