// Credential-injecting forwarding: one request per connection, rewritten, sent over
// TLS or plain TCP to the one configured upstream, optionally recorded, and the
// response relayed untouched.

#include <asio/ssl.hpp>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "forward_rewrite.h"
#include "net.h"

namespace egress {
namespace {

constexpr std::size_t kBodyBuffer = 65536;
constexpr std::size_t kRelayBuffer = 8192;
// A record line is made and written this much at a time: the scheduler thread never waits
// for more than one piece's write. Below the 1 MiB threshold main.cc sets for mapping
// allocations of their own, so a piece comes from the heap, not from a fresh mapping.
constexpr std::size_t kRecordPiece = 512 << 10;
// The body copy is sized from the announced length up to this much, so that a large body
// is not copied again each time the copy outgrows its room.
constexpr std::uint64_t kMaxRecordReserve = std::uint64_t{1} << 30;

using TlsStream = asio::ssl::stream<tcp::socket>;

// The upstream connection, plain or TLS; reads and writes go to whichever it is.
class Upstream {
public:
    explicit Upstream(tcp::socket plain) : plain_(std::move(plain)) {}
    Upstream(std::shared_ptr<asio::ssl::context> ctx, std::unique_ptr<TlsStream> tls)
        : ctx_(std::move(ctx)), tls_(std::move(tls)) {}

    asio::awaitable<std::error_code> write_all(asio::const_buffer data) {
        if (tls_) {
            auto [ec, n] = co_await asio::async_write(*tls_, data, use_tuple);
            co_return ec;
        }
        auto [ec, n] = co_await asio::async_write(*plain_, data, use_tuple);
        co_return ec;
    }

    asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(asio::mutable_buffer data) {
        if (tls_) {
            auto [ec, n] = co_await tls_->async_read_some(data, use_tuple);
            co_return std::pair{ec, n};
        }
        auto [ec, n] = co_await plain_->async_read_some(data, use_tuple);
        co_return std::pair{ec, n};
    }

private:
    std::optional<tcp::socket> plain_;
    std::shared_ptr<asio::ssl::context> ctx_;
    std::unique_ptr<TlsStream> tls_;
};

bool is_ip_literal(const std::string& host) {
    std::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The client context with the system trust store loaded: reading the store (a bundle of
// about 150 certificates) costs tens of milliseconds on the scheduler thread, so it is
// done once. A context that could not be set up is not kept; the next request tries again.
std::shared_ptr<asio::ssl::context> client_tls_context(Forwarding& forwarding) {
    if (forwarding.tls) return forwarding.tls;
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    std::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return nullptr;
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return nullptr;
    forwarding.tls = ctx;
    return ctx;
}

asio::awaitable<std::optional<Upstream>> dial_upstream(Forwarding& forwarding) {
    const InjectRule& rule = forwarding.rule;
    auto socket = co_await connect_tcp(forwarding.pool, rule.host, rule.effective_port(), forwarding.connect_timeout);
    if (!socket) co_return std::nullopt;
    if (rule.scheme == "http") co_return Upstream(std::move(*socket));

    auto ctx = client_tls_context(forwarding);
    if (!ctx) co_return std::nullopt;
    auto tls = std::make_unique<TlsStream>(std::move(*socket), *ctx);
    SSL* ssl = tls->native_handle();
    if (is_ip_literal(rule.host)) {
        // A certificate for an address names it as an IP entry; no server name is sent.
        if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), rule.host.c_str())) co_return std::nullopt;
    } else {
        if (!SSL_set_tlsext_host_name(ssl, rule.host.c_str())) co_return std::nullopt;
        if (!SSL_set1_host(ssl, rule.host.c_str())) co_return std::nullopt;
    }
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) co_return std::nullopt;
    co_return Upstream(std::move(ctx), std::move(tls));
}

// Appends all of `data`; the system's error when a write fails or takes nothing.
std::error_code write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::error_code(errno, std::system_category());
        if (n == 0) return std::make_error_code(std::errc::io_error);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Opens the record file for appending, creating it when missing; -1 when it cannot be
// opened or is anything but a regular file. The open never waits: a FIFO without a reader
// would hold the scheduler thread, and every connection with it, until one came. A
// non-regular file is turned down before it is opened, so that opening a device has no
// effect of its own, and again after, in case the path was replaced in between.
int open_record_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -1;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return -1;
    // Writes to a regular file then behave as they always do.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Cuts the file back to `line_start`, where the failed line began, but never makes it longer:
// when another process has truncated the file meanwhile (rotation by copy and truncate),
// cutting to the old line start would fill the file up to it with zero bytes. What this
// line left after such a truncation stays; the file is as torn as the truncation made it.
// A truncation in the instant between the check and the cut is not seen: nothing keeps
// other processes from the file.
void cut_back(int fd, off_t line_start) {
    struct stat st {};
    if (line_start >= 0 && ::fstat(fd, &st) == 0 && st.st_size > line_start) {
        // When this fails too, the line stays cut short; nothing else is left to try.
        [[maybe_unused]] int ignored = ::ftruncate(fd, line_start);
    }
}

// The body copy and the writer that escapes it, shared with the pool threads that make
// the pieces.
struct Recording {
    Recording(const ForwardedRequest& request, std::string body) : body(std::move(body)), line(request, this->body) {}
    const std::string body;
    RecordLineWriter line;
};

// Appends the request's record line, whole or not at all. The pieces are made on the pool,
// one at a time, and written here as each arrives: escaping costs the scheduler thread
// nothing, and it waits for one piece's write at most; between pieces the other connections
// run. The lock, held across those waits, keeps the line whole and the lines in request
// order. A line that cannot be written whole (a full disk, the file-size limit) is cut back
// out, so the file stays one JSON object per line. Nothing is said about it: the proxy's
// standard error carries only what it says on starting and on ending.
asio::awaitable<void> tee_forwarded_request(Forwarding& forwarding, const ForwardedRequest& request,
                                            std::string body) {
    auto recording = std::make_shared<Recording>(request, std::move(body));
    co_await forwarding.tee_lock.async_send(use_tuple);
    std::error_code ignored;
    const std::string& path = *forwarding.record_path;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    if (int fd = open_record_file(path); fd >= 0) {
        const off_t line_start = ::lseek(fd, 0, SEEK_END);
        std::error_code failure;
        while (!failure && !recording->line.done()) {
            std::function<std::string()> make_piece = [recording] { return recording->line.next(kRecordPiece); };
            auto piece = co_await call_on_pool(forwarding.pool, std::move(make_piece));
            failure = piece ? write_all(fd, *piece) : std::make_error_code(std::errc::io_error);
        }
        if (failure) cut_back(fd, line_start);
        ::close(fd);
    }
    forwarding.tee_lock.try_receive([](auto...) {});
    // Giving a large body's pages back takes a while; a pool thread does it.
    forwarding.pool.post([recording = std::move(recording)] {});
}

}  // namespace

// GCC 12 reports this coroutine's frame, allocated through Asio's frame operator new (which
// calls the global one) and freed through its operator delete, as mismatched once it inlines
// the one and not the other. They match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> forward_request(tcp::socket client, std::string head, std::shared_ptr<Forwarding> forwarding) {
    const std::optional<std::string>& record_path = forwarding->record_path;
    auto rewritten = parse_and_rewrite_request(head, forwarding->rule);
    if (!rewritten) {
        if (rewritten.error() == Refusal::Forbidden)
            co_await reply(client, 403, "Forbidden");
        else
            co_await reply(client, 400, "Bad Request");
        co_return;
    }
    ForwardedRequest& request = *rewritten;
    if (request.chunked) {
        co_await reply(client, 501, "Not Implemented");
        co_return;
    }
    auto upstream = co_await dial_upstream(*forwarding);
    if (!upstream) {
        co_await reply(client, 502, "Bad Gateway");
        co_return;
    }
    // Named, not awaited in the condition: see scripts/check_await_temporaries.py.
    const std::error_code head_error = co_await upstream->write_all(asio::buffer(request.head));
    if (head_error) co_return;

    std::string recorded;
    if (record_path) {
        try {
            recorded.reserve(static_cast<std::size_t>(std::min(request.content_length, kMaxRecordReserve)));
        } catch (const std::bad_alloc&) {
            // Grown as the body arrives instead.
        }
    }
    {
        std::unique_ptr<char[]> buf(new char[kBodyBuffer]);
        std::uint64_t remaining = request.content_length;
        while (remaining > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBodyBuffer));
            auto [rec, n] = co_await client.async_read_some(asio::buffer(buf.get(), want), use_tuple);
            if (rec || n == 0) co_return;
            const std::error_code body_error = co_await upstream->write_all(asio::buffer(buf.get(), n));
            if (body_error) co_return;
            if (record_path) recorded.append(buf.get(), n);
            remaining -= n;
        }
    }
    // The copy goes with it: a slow response must not keep it.
    if (record_path) co_await tee_forwarded_request(*forwarding, request, std::move(recorded));

    std::unique_ptr<char[]> buf(new char[kRelayBuffer]);
    for (;;) {
        auto [rec, n] = co_await upstream->read_some(asio::buffer(buf.get(), kRelayBuffer));
        if (rec || n == 0) break;
        auto [wec, written] = co_await asio::async_write(client, asio::buffer(buf.get(), n), use_tuple);
        if (wec) break;
    }
}
#pragma GCC diagnostic pop

}  // namespace egress
