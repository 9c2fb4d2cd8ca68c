#include "wexel/async_lock.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "wexel/runtime.h"

namespace wexel {

// A channel with one slot per place: entering is putting a token in, so later comers wait as
// queued senders, which the channel serves in order; leaving takes a token out.
struct AsyncGate::Places {
  explicit Places(std::size_t places) : channel(Runtime::instance().executor(), places) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

AsyncGate::AsyncGate(std::size_t places) : places_(std::make_unique<Places>(places > 0 ? places : 1)) {}
AsyncGate::~AsyncGate() = default;

asio::awaitable<AsyncGate::Pass> AsyncGate::enter() {
  const asio::error_code no_error;  // named: see runtime.h on temporaries in an awaited call
  co_await places_->channel.async_send(no_error, true, asio::use_awaitable);
  co_return Pass(this);
}

void AsyncGate::leave() {
  places_->channel.try_receive([](asio::error_code, bool) {});
}

}  // namespace wexel
