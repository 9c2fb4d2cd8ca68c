// The proxy's asynchronous core: the run time, both listeners, the client task with
// its CONNECT tunnel, and the control endpoint. Every task runs on the one scheduler
// thread; only host-name resolution and the making of record lines leave it.

#include "proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>

#include "blocking_pool.h"
#include "net.h"
#include "proxy_parse.h"

namespace egress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTunnelBuffer = 65536;
constexpr std::size_t kMaxControlBody = 4096;

// Errors of our own that have no errno: resolver failures and an empty resolution.
class ResolveCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "resolve"; }
    std::string message(int code) const override {
        if (code == 0) return "could not resolve to any address";
        return gai_strerror(code);
    }
};

const ResolveCategory& resolve_category() {
    static const ResolveCategory category;
    return category;
}

const std::error_code kNoAddress{0, resolve_category()};

// Swallows whatever a detached task ends with; one connection's failure must never
// reach the scheduler and end the process.
void ignore_task_end(std::exception_ptr) {}

Clock::time_point deadline_after(Timeout timeout) {
    return timeout ? Clock::now() + *timeout : Clock::time_point::max();
}

std::pair<std::error_code, std::vector<tcp::endpoint>> resolve_blocking(const std::string& host, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    if (host.find('\0') != std::string::npos) return {kNoAddress, endpoints};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc == EAI_SYSTEM) return {std::error_code(errno, std::system_category()), endpoints};
    if (rc != 0) return {std::error_code(rc, resolve_category()), endpoints};
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        tcp::endpoint ep;
        if (ai->ai_addrlen > ep.capacity()) continue;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        endpoints.push_back(ep);
    }
    ::freeaddrinfo(list);
    return {std::error_code{}, std::move(endpoints)};
}

// Address literals are used as they are; names go to a resolver thread, whose answer
// comes back to this thread. A resolution still running at the deadline is abandoned; it
// keeps only its own thread.
asio::awaitable<std::pair<std::error_code, std::vector<tcp::endpoint>>> resolve(BlockingPool& resolvers,
                                                                                 std::string host, std::uint16_t port,
                                                                                 Clock::time_point deadline) {
    std::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::pair{std::error_code{}, std::vector<tcp::endpoint>{tcp::endpoint(literal, port)}};

    std::function<std::pair<std::error_code, std::vector<tcp::endpoint>>()> lookup = [host = std::move(host), port] {
        return resolve_blocking(host, port);
    };
    auto resolved = co_await call_on_pool(resolvers, std::move(lookup), deadline);
    if (!resolved) co_return std::pair{std::make_error_code(std::errc::timed_out), std::vector<tcp::endpoint>{}};
    co_return std::move(*resolved);
}

struct ConnectAttempt {
    explicit ConnectAttempt(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    tcp::socket socket;
    asio::steady_timer timer;
    bool timed_out = false;
};

// Owns a tunnel's two sockets; whichever direction ends first closes both, which
// also abandons the other direction's pending read or write.
struct Tunnel {
    Tunnel(tcp::socket c, tcp::socket t) : client(std::move(c)), target(std::move(t)) {}
    void close() {
        std::error_code ignored;
        client.close(ignored);
        target.close(ignored);
    }
    tcp::socket client;
    tcp::socket target;
};

asio::awaitable<void> pump(std::shared_ptr<Tunnel> tunnel, tcp::socket& from, tcp::socket& to) {
    // Not zero-filled: only bytes that were read are ever written, and untouched pages
    // of an idle tunnel's buffers then cost no memory.
    std::unique_ptr<char[]> buf(new char[kTunnelBuffer]);
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kTunnelBuffer), use_tuple);
        if (rec) break;
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.get(), n), use_tuple);
        if (wec) break;
    }
    tunnel->close();
}

enum class HeadStatus { Complete, TooLarge, ReadFailed };

struct Head {
    HeadStatus status;
    std::string bytes;
};

#ifdef EGRESS_HEAD_READ_BYTEWISE
// One read call per byte, so nothing after the blank line is consumed.
asio::awaitable<Head> read_head(tcp::socket& socket) {
    Head head{HeadStatus::Complete, {}};
    std::string& buf = head.bytes;
    char byte = 0;
    while (!buf.ends_with("\r\n\r\n")) {
        if (buf.size() >= kMaxHead) co_return Head{HeadStatus::TooLarge, {}};
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
        if (ec == asio::error::eof) break;
        if (ec) co_return Head{HeadStatus::ReadFailed, {}};
        buf += byte;
    }
    co_return head;
}
#else
// Peeks at what has arrived and takes exactly the bytes up to the blank line, so
// nothing after it is consumed; bytes without a blank line are taken whole, since no
// terminator can end inside them.
asio::awaitable<Head> read_head(tcp::socket& socket) {
    Head head{HeadStatus::Complete, {}};
    std::string& buf = head.bytes;
    std::size_t len = 0;
    for (;;) {
        std::size_t want = std::min<std::size_t>(kMaxHead - len, 4096);
        buf.resize(len + want);
        auto [ec, n] =
            co_await socket.async_receive(asio::buffer(buf.data() + len, want), socket.message_peek, use_tuple);
        if (ec == asio::error::eof) break;
        if (ec) co_return Head{HeadStatus::ReadFailed, {}};
        std::size_t end = find_head_end(std::string_view(buf.data(), len + n), len);
        std::size_t take = end == std::string_view::npos ? n : end - len;
        std::error_code rec;
        asio::read(socket, asio::buffer(buf.data() + len, take), rec);
        if (rec) co_return Head{HeadStatus::ReadFailed, {}};
        len += take;
        if (end != std::string_view::npos) break;
        if (len >= kMaxHead) co_return Head{HeadStatus::TooLarge, {}};
    }
    buf.resize(len);
    co_return head;
}
#endif

// The head of the one request a connection carries; a head that is too large is refused
// here with 431. Nothing when the connection gave no usable head.
asio::awaitable<std::optional<std::string>> read_head_or_refuse(tcp::socket& socket) {
    Head head = co_await read_head(socket);
    if (head.status == HeadStatus::TooLarge) {
        co_await reply(socket, 431, "Request Header Fields Too Large");
        co_return std::nullopt;
    }
    if (head.status == HeadStatus::ReadFailed) co_return std::nullopt;
    co_return std::move(head.bytes);
}

struct ClientShared {
    std::shared_ptr<AllowList> allow_list;
    Timeout connect_timeout;
    BlockingPool* resolvers;
    // Only with an injection rule.
    std::shared_ptr<Forwarding> forwarding;
};

asio::awaitable<void> handle_client(tcp::socket client, std::shared_ptr<const ClientShared> shared) {
    auto head = co_await read_head_or_refuse(client);
    if (!head) co_return;

    auto line = parse_request_line(*head);
    if (!line) {
        co_await reply(client, 400, "Bad Request");
        co_return;
    }
    if (line->method != "CONNECT") {
        if (!shared->forwarding) {
            co_await reply(client, 405, "Method Not Allowed");
            co_return;
        }
        co_await forward_request(std::move(client), std::move(*head), shared->forwarding);
        co_return;
    }

    if (!line->authority) {
        co_await reply(client, 400, "Bad Request");
        co_return;
    }
    const Authority& target = *line->authority;
    // The list is only touched on this thread and nothing here suspends, so the check
    // cannot interleave with an addition from the control endpoint.
    if (!shared->allow_list->allows(target.host, target.port)) {
        co_await reply(client, 403, "Forbidden; egress denied for " + target.host + ":" + std::to_string(target.port));
        co_return;
    }
    auto upstream = co_await connect_tcp(*shared->resolvers, target.host, target.port, shared->connect_timeout);
    if (!upstream) {
        co_await reply(client, 502, "Bad Gateway");
        co_return;
    }
    // Named, not awaited in the condition: see scripts/check_await_temporaries.py.
    const std::error_code reply_error = co_await reply(client, 200, "Connection Established");
    if (reply_error) co_return;
    // The head is done with; a long-lived tunnel should not keep its buffer.
    std::string().swap(*head);

    // Relayed bytes go out as they come; delaying small writes would only add latency.
    std::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    upstream->set_option(tcp::no_delay(true), ignored);
    auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(*upstream));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pump(tunnel, tunnel->target, tunnel->client), ignore_task_end);
    co_await pump(tunnel, tunnel->client, tunnel->target);
}

/// Writes the 200 answer with a JSON body in one write.
asio::awaitable<std::error_code> reply_json(tcp::socket& socket, std::string_view body) {
    std::string text = json_reply(body);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), use_tuple);
    co_return ec;
}

// Compares in time that depends on neither the position of the first difference nor
// the expected length, so the token cannot be guessed piece by piece.
bool constant_time_equal(std::string_view given, std::string_view expected) {
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned int alen = 0, blen = 0;
    if (!EVP_Digest(given.data(), given.size(), a, &alen, EVP_sha256(), nullptr) ||
        !EVP_Digest(expected.data(), expected.size(), b, &blen, EVP_sha256(), nullptr))
        return false;
    bool same_digest = CRYPTO_memcmp(a, b, alen) == 0;
    return same_digest & (given.size() == expected.size());
}

asio::awaitable<void> handle_control(tcp::socket socket, std::shared_ptr<const std::string> token,
                                     std::shared_ptr<AllowList> allow_list) {
    auto head = co_await read_head_or_refuse(socket);
    if (!head) co_return;

    auto request = parse_control_head(*head);
    if (!request) {
        co_await reply(socket, 400, "Bad Request");
        co_return;
    }
    auto auth = request->headers.find("authorization");
    if (auth == request->headers.end() || !constant_time_equal(auth->second, "Bearer " + *token)) {
        co_await reply(socket, 401, "Unauthorized");
        co_return;
    }
    if (request->method != "POST" || request->path != "/allow") {
        co_await reply(socket, 404, "Not Found");
        co_return;
    }
    if (request->content_length < 1 || request->content_length > kMaxControlBody) {
        co_await reply(socket, 400, "Bad Request");
        co_return;
    }
    std::string body(request->content_length, '\0');
    auto [rec, n] = co_await asio::async_read(socket, asio::buffer(body), use_tuple);
    if (rec) co_return;

    auto host = parse_allow_body(body);
    if (!host) {
        co_await reply(socket, 400, "Bad Request");
        co_return;
    }
    auto entry = allow_list->add(*host);
    if (!entry) {
        co_await reply(socket, 400, "Bad Request");
        co_return;
    }
    std::vector<std::uint16_t> ports = entry->ports;
    std::sort(ports.begin(), ports.end());
    std::string port_text;
    for (std::uint16_t p : ports) port_text += (port_text.empty() ? "" : ",") + std::to_string(p);
    co_await reply_json(socket, "{\"allowed\": \"" + entry->host + "\", \"ports\": \"" + port_text + "\"}");
}

bool is_transient_accept_error(const std::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return false;
    int value = ec.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// Accepts for ever. Running out of descriptors or memory is waited out rather than
// fatal, so that a burst of clients cannot end the proxy for everyone.
template <class Handler>
asio::awaitable<std::error_code> accept_loop(tcp::acceptor& acceptor, Handler start) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec && is_transient_accept_error(ec)) {
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (ec) co_return ec;
        start(std::move(socket));
    }
}

asio::awaitable<Result<tcp::acceptor, std::error_code>> open_listener(BlockingPool& resolvers, std::string host,
                                                                      std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    auto [rec, endpoints] = co_await resolve(resolvers, std::move(host), port, Clock::time_point::max());
    if (rec) co_return unexpected(rec);
    std::error_code last = kNoAddress;
    for (const tcp::endpoint& ep : endpoints) {
        tcp::acceptor acceptor(ex);
        std::error_code ec;
        acceptor.open(ep.protocol(), ec);
        if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        if (!ec) acceptor.non_blocking(true, ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(128, ec);
        if (ec) {
            last = ec;
            continue;
        }
        acceptor.local_endpoint(ec);
        if (ec) co_return unexpected(ec);
        co_return std::move(acceptor);
    }
    co_return unexpected(last);
}

void print_error(const std::error_code& ec) { std::fprintf(stderr, "error: %s\n", ec.message().c_str()); }

asio::awaitable<int> serve_proxy(ServerConfig config, BlockingPool& resolvers) {
    auto ex = co_await asio::this_coro::executor;
    auto listener = co_await open_listener(resolvers, config.host, config.port);
    if (!listener) {
        print_error(listener.error());
        co_return 1;
    }
    std::error_code ec;
    auto local = listener->local_endpoint(ec);
    std::fprintf(stderr, "egress proxy on %s:%u (native)\n", config.host.c_str(),
                 static_cast<unsigned>(ec ? config.port : local.port()));
    std::fflush(stderr);

    auto allow_list = std::make_shared<AllowList>(std::move(config.allow_list));
    if (config.control_token) {
        auto control = co_await open_listener(resolvers, "127.0.0.1", config.control_port);
        if (!control) {
            print_error(control.error());
            co_return 1;
        }
        auto control_local = control->local_endpoint(ec);
        std::printf("EGRESS_CONTROL_PORT=%u\n", static_cast<unsigned>(ec ? config.control_port : control_local.port()));
        std::fflush(stdout);
        auto token = std::make_shared<const std::string>(std::move(*config.control_token));
        asio::co_spawn(
            ex,
            [](tcp::acceptor acceptor, std::shared_ptr<const std::string> token,
               std::shared_ptr<AllowList> allow_list) -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                // An accept failure only closes the control endpoint; the proxy goes on.
                // (Handlers are named before the await: g++ 12 may destroy a closure built
                // inside a co_await expression twice.)
                auto serve = [&](tcp::socket socket) {
                    asio::co_spawn(ex, handle_control(std::move(socket), token, allow_list), ignore_task_end);
                };
                co_await accept_loop(acceptor, std::move(serve));
            }(std::move(*control), token, allow_list),
            ignore_task_end);
    }

    std::shared_ptr<Forwarding> forwarding;
    if (config.inject)
        forwarding = std::make_shared<Forwarding>(ex, std::move(*config.inject), config.connect_timeout,
                                                  std::move(config.record_path), resolvers);
    auto shared = std::make_shared<const ClientShared>(
        ClientShared{allow_list, config.connect_timeout, &resolvers, std::move(forwarding)});
    auto serve = [&](tcp::socket socket) {
        asio::co_spawn(ex, handle_client(std::move(socket), shared), ignore_task_end);
    };
    std::error_code failure = co_await accept_loop(*listener, std::move(serve));
    print_error(failure);
    co_return 1;
}

}  // namespace

asio::awaitable<Result<tcp::socket, std::error_code>> connect_tcp(BlockingPool& resolvers, std::string host,
                                                                  std::uint16_t port, Timeout timeout) {
    auto ex = co_await asio::this_coro::executor;
    const Clock::time_point deadline = deadline_after(timeout);
    auto [rec, endpoints] = co_await resolve(resolvers, std::move(host), port, deadline);
    if (rec) co_return unexpected(rec);
    std::error_code last = kNoAddress;
    for (const tcp::endpoint& ep : endpoints) {
        if (Clock::now() >= deadline) co_return unexpected(std::make_error_code(std::errc::timed_out));
        auto attempt = std::make_shared<ConnectAttempt>(ex);
        if (timeout) {
            attempt->timer.expires_at(deadline);
            attempt->timer.async_wait([attempt](std::error_code ec) {
                if (ec) return;
                attempt->timed_out = true;
                attempt->socket.close(ec);
            });
        }
        auto [cec] = co_await attempt->socket.async_connect(ep, use_tuple);
        attempt->timer.cancel();
        if (attempt->timed_out) co_return unexpected(std::make_error_code(std::errc::timed_out));
        if (!cec) co_return std::move(attempt->socket);
        last = cec;
    }
    co_return unexpected(last);
}

asio::awaitable<std::error_code> reply(tcp::socket& socket, unsigned status, std::string_view reason) {
    std::string text = status_reply(status, reason);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), use_tuple);
    co_return ec;
}

struct Runtime::Impl {
    asio::io_context io{1};
    // Declared after the scheduler, so that it ends first: its jobs post back to it.
    BlockingPool resolvers;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::~Runtime() = default;

Result<std::unique_ptr<Runtime>> Runtime::create() {
    try {
        auto impl = std::make_unique<Impl>();
        return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

int Runtime::serve(ServerConfig config) {
    int exit_code = 1;
    asio::co_spawn(impl_->io, serve_proxy(std::move(config), impl_->resolvers), [&](std::exception_ptr failure, int code) {
        exit_code = failure ? 1 : code;
        impl_->io.stop();
    });
    impl_->io.run();
    return exit_code;
}

}  // namespace egress
