#include "wexel/async_lock.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "wexel/runtime.h"

namespace wexel {

// A one-slot channel: taking the lock is putting the one token in, so later takers wait as
// queued senders, which the channel serves in order; giving it back takes the token out.
struct AsyncLock::Slot {
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel{Runtime::instance().executor(), 1};
};

AsyncLock::AsyncLock() : slot_(std::make_unique<Slot>()) {}
AsyncLock::~AsyncLock() = default;

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  const asio::error_code no_error;  // named: see runtime.h on temporaries in an awaited call
  co_await slot_->channel.async_send(no_error, true, asio::use_awaitable);
  co_return Guard(this);
}

void AsyncLock::unlock() {
  slot_->channel.try_receive([](asio::error_code, bool) {});
}

}  // namespace wexel
