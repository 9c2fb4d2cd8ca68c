// Credential-injecting forwarding: one request per connection, rewritten, sent over
// TLS or plain TCP to the one configured upstream, optionally recorded, and the
// response relayed untouched.

#include <asio/ssl.hpp>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "forward_rewrite.h"
#include "net.h"

namespace egress {
namespace {

constexpr std::size_t kBodyBuffer = 65536;
constexpr std::size_t kRelayBuffer = 8192;
constexpr std::size_t kRecordPiece = 1 << 20;
// The body copy is sized from the announced length up to this much, so that a large body
// is not copied again each time the copy outgrows its room.
constexpr std::uint64_t kMaxRecordReserve = std::uint64_t{1} << 30;

// Serialises appends to the record file so that no two lines interleave.
std::mutex TEE_LOCK;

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
    auto socket = co_await connect_tcp(forwarding.resolvers, rule.host, rule.effective_port(), forwarding.connect_timeout);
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

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The line goes out in pieces as it is escaped: a large body costs its escaped form only
// one piece at a time, and the other connections wait only for the escaping and the writes.
void tee_forwarded_request(const std::string& path, const ForwardedRequest& request, std::string_view body) {
    std::lock_guard lock(TEE_LOCK);
    std::error_code ignored;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    bool failed = false;
    write_record_line(request, body, kRecordPiece, [&](std::string_view piece) {
        if (!failed) failed = !write_all(fd, piece);
    });
    ::close(fd);
}

}  // namespace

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
    if (co_await upstream->write_all(asio::buffer(request.head))) co_return;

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
            if (co_await upstream->write_all(asio::buffer(buf.get(), n))) co_return;
            if (record_path) recorded.append(buf.get(), n);
            remaining -= n;
        }
    }
    if (record_path) {
        tee_forwarded_request(*record_path, request, recorded);
        // The copy is done with; a slow response must not keep it.
        std::string().swap(recorded);
    }

    std::unique_ptr<char[]> buf(new char[kRelayBuffer]);
    for (;;) {
        auto [rec, n] = co_await upstream->read_some(asio::buffer(buf.get(), kRelayBuffer));
        if (rec || n == 0) break;
        auto [wec, written] = co_await asio::async_write(client, asio::buffer(buf.get(), n), use_tuple);
        if (wec) break;
    }
}

}  // namespace egress
