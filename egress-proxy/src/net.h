#pragma once
// Asynchronous building blocks shared by the proxy listener and the forwarding:
// calls on the blocking pool, bounded upstream connects with off-thread name
// resolution, and status replies. Only proxy.cc and forward.cc include this (Asio is
// slow to compile).

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "blocking_pool.h"
#include "proxy.h"

namespace asio::ssl {
class context;
}

namespace egress {

using asio::ip::tcp;
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// Runs `job` on a thread of `pool` and resumes the caller on its own executor with the
/// result, so that only the caller's thread touches what the result feeds. Nothing when
/// `deadline` passes first; the job then runs on unobserved and keeps only its thread.
/// Pass a named std::function, moved: GCC 12 destroys a lambda converted to one inside the
/// co_await expression twice.
template <class R>
asio::awaitable<std::optional<R>> call_on_pool(
    BlockingPool& pool, std::function<R()> job,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    struct Call {
        explicit Call(const asio::any_io_executor& ex) : wake(ex) {}
        asio::steady_timer wake;
        std::optional<R> result;
    };
    auto ex = co_await asio::this_coro::executor;
    auto call = std::make_shared<Call>(ex);
    call->wake.expires_at(deadline);
    // The call is moved on with the result: the pool thread must not hold the last reference
    // to a timer of the caller's thread.
    pool.post([call, ex, job = std::move(job)]() mutable {
        R result = job();
        asio::post(ex, [call = std::move(call), result = std::move(result)]() mutable {
            call->result = std::move(result);
            call->wake.cancel();
        });
    });
    co_await call->wake.async_wait(use_tuple);
    co_return std::move(call->result);
}

/// Resolves `host` (an address literal at once, a name on a thread of `resolvers`) and
/// connects to the addresses in order until one accepts, all within `timeout`.
asio::awaitable<Result<tcp::socket, std::error_code>> connect_tcp(BlockingPool& resolvers, std::string host,
                                                                  std::uint16_t port, Timeout timeout);

/// Writes the body-less status reply.
asio::awaitable<std::error_code> reply(tcp::socket& socket, unsigned status, std::string_view reason);

/// A lock for tasks of one scheduler thread, held across suspensions: a one-slot channel,
/// taken by a send (which waits, in the order of asking, while the slot is full) and given
/// back by a receive, which passes it to the longest waiter.
using TaskLock = asio::experimental::channel<void()>;

/// What every forwarded request uses. Only the scheduler thread touches it.
struct Forwarding {
    Forwarding(const asio::any_io_executor& ex, InjectRule rule, Timeout connect_timeout,
               std::optional<std::string> record_path, BlockingPool& pool)
        : rule(std::move(rule)),
          connect_timeout(connect_timeout),
          record_path(std::move(record_path)),
          pool(pool),
          tee_lock(ex, 1) {}

    const InjectRule rule;
    const Timeout connect_timeout;
    const std::optional<std::string> record_path;
    // Name lookups, and the making of record lines.
    BlockingPool& pool;
    // Serialises appends to the record file, in the order the requests reach them, so that
    // no two lines interleave although an append gives the thread up between its pieces.
    TaskLock tee_lock;
    // The client TLS context, made at the first TLS request and kept, so that the trust
    // store is read once; every connection still checks the chain and the name itself.
    std::shared_ptr<asio::ssl::context> tls;
};

/// Forwards one request for the injection upstream; the head has been read already.
asio::awaitable<void> forward_request(tcp::socket client, std::string head, std::shared_ptr<Forwarding> forwarding);

}  // namespace egress
