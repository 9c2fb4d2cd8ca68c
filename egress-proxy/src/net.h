#pragma once
// Asynchronous building blocks shared by the proxy listener and the forwarding:
// bounded upstream connects with off-thread name resolution, and status replies.
// Only proxy.cc and forward.cc include this (Asio is slow to compile).

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "proxy.h"

namespace egress {

using asio::ip::tcp;
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// Resolves `host` (an address literal at once, a name on a resolver thread) and
/// connects to the addresses in order until one accepts, all within `timeout`.
asio::awaitable<Result<tcp::socket, std::error_code>> connect_tcp(std::string host, std::uint16_t port,
                                                                  Timeout timeout);

/// Writes the body-less status reply.
asio::awaitable<std::error_code> reply(tcp::socket& socket, unsigned status, std::string_view reason);

/// Forwards one request for the injection upstream; the head has been read already.
asio::awaitable<void> forward_request(tcp::socket client, std::string head, std::shared_ptr<const InjectRule> rule,
                                      Timeout connect_timeout, std::shared_ptr<const std::string> record_path);

}  // namespace egress
