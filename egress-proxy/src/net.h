#pragma once
// Asynchronous building blocks shared by the proxy listener and the forwarding:
// bounded upstream connects with off-thread name resolution, and status replies.
// Only proxy.cc and forward.cc include this (Asio is slow to compile).

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "proxy.h"

namespace asio::ssl {
class context;
}

namespace egress {

class BlockingPool;

using asio::ip::tcp;
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// Resolves `host` (an address literal at once, a name on a thread of `resolvers`) and
/// connects to the addresses in order until one accepts, all within `timeout`.
asio::awaitable<Result<tcp::socket, std::error_code>> connect_tcp(BlockingPool& resolvers, std::string host,
                                                                  std::uint16_t port, Timeout timeout);

/// Writes the body-less status reply.
asio::awaitable<std::error_code> reply(tcp::socket& socket, unsigned status, std::string_view reason);

/// What every forwarded request uses. Only the scheduler thread touches it.
struct Forwarding {
    Forwarding(InjectRule rule, Timeout connect_timeout, std::optional<std::string> record_path, BlockingPool& resolvers)
        : rule(std::move(rule)),
          connect_timeout(connect_timeout),
          record_path(std::move(record_path)),
          resolvers(resolvers) {}

    const InjectRule rule;
    const Timeout connect_timeout;
    const std::optional<std::string> record_path;
    BlockingPool& resolvers;
    // The client TLS context, made at the first TLS request and kept, so that the trust
    // store is read once; every connection still checks the chain and the name itself.
    std::shared_ptr<asio::ssl::context> tls;
};

/// Forwards one request for the injection upstream; the head has been read already.
asio::awaitable<void> forward_request(tcp::socket client, std::string head, std::shared_ptr<Forwarding> forwarding);

}  // namespace egress
