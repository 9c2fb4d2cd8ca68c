// Load generator for CONNECT proxies on loopback. It serves its own targets and
// drives tunnels through the proxy under test:
//   throughput <proxy-port> <target-port> <mib>     one tunnel, <mib> MiB each way
//   rate <proxy-port> <target-port> <concurrency> <seconds>
//                                                   tunnels set up (CONNECT answered
//                                                   200) and closed per second
//   idle <proxy-port> <target-port> <count>         holds <count> idle tunnels open
//                                                   until standard input closes
//   tls <proxy-port> <upstream-port> <cert> <key> <concurrency> <seconds>
//                                                   forwarded requests per second to a
//                                                   TLS upstream served here
//   record <proxy-port> <upstream-port> <target-port> <mib> [ascii|random]
//                                                   one recorded POST of <mib> MiB (text
//                                                   lines, or random bytes) while a
//                                                   neighbouring tunnel echoes one byte
//                                                   every millisecond: its longest wait
//   write <file> <mib>                              the time to append <mib> MiB to <file>
//                                                   in 1 MiB writes, as a recording does:
//                                                   the floor for a recording's stall
//   lookup <proxy-port> <target-port> <stuck>       <stuck> CONNECTs to stuck.test, whose
//                                                   name server (served here on
//                                                   127.0.0.1:53) never answers, then the
//                                                   time to a 200 for good.test
// Each mode prints one line of results on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Prints the failed call's name with the text for the current errno, then ends the process with
// status 1, so a setup or I/O failure anywhere ends the whole run.
[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(fd, 4096) != 0) die("listen");
    return fd;
}

int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    return fd;
}

// send may take only part of the buffer, so the loop advances past what was written until `n`
// reaches zero. MSG_NOSIGNAL makes a write to a closed peer fail with an error, which leads to
// die, instead of raising SIGPIPE.
void send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) die("send");
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// Opens a tunnel: CONNECT, then the proxy's reply head read up to its blank line.
int open_tunnel(int proxy_port, int target_port, const std::string& host = "127.0.0.1") {
    int fd = dial(proxy_port);
    std::string req = "CONNECT " + host + ":" + std::to_string(target_port) + " HTTP/1.1\r\nHost: " + host + ":" +
                      std::to_string(target_port) + "\r\n\r\n";
    send_all(fd, req.data(), req.size());
    // Peek, then take exactly the head, so that tunnel bytes behind it stay unread.
    std::string head;
    char buf[4096];
    // `seen` joins what is already taken with what is peeked, so a blank line split across two
    // reads is still found. Example: `head` holds 30 bytes and the terminator begins at index 40
    // of `seen`, so `take` is 40 + 4 - 30 = 14. Only those bytes leave the socket, and anything
    // after them stays queued for the tunnel.
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
        if (n <= 0) die("reply head");
        std::string seen = head + std::string(buf, static_cast<size_t>(n));
        size_t end = seen.find("\r\n\r\n");
        size_t take = end == std::string::npos ? static_cast<size_t>(n) : end + 4 - head.size();
        if (::recv(fd, buf, take, 0) != static_cast<ssize_t>(take)) die("reply head");
        head.append(buf, take);
        if (end != std::string::npos) break;
    }
    // A reply counts as accepted only if its head contains " 200 " with a space on both sides. Any
    // other reply ends the run.
    if (head.find(" 200 ") == std::string::npos) {
        std::fprintf(stderr, "tunnel refused: %s\n", head.c_str());
        std::exit(1);
    }
    return fd;
}

// The sending runs on its own thread, in parallel with the receiving. If one end only sent while
// the other end also only sent, both sides would stall once the kernel buffers filled. Each side
// sends `bytes` bytes of 'x' in chunks of up to 1 MiB and returns once it has received `bytes`
// bytes.
void stream_both_ways(int fd, uint64_t bytes) {
    std::thread sender([fd, bytes] {
        std::vector<char> buf(1 << 20, 'x');
        uint64_t left = bytes;
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            send_all(fd, buf.data(), n);
            left -= n;
        }
    });
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    while (got < bytes) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) die("recv");
        got += static_cast<uint64_t>(r);
    }
    sender.join();
}

// The target thread streams the same number of bytes back, so each direction carries `mib` MiB.
// The clock starts after the CONNECT is answered, so tunnel setup is not timed. Example: 1024 MiB
// in 4 s prints 256.0 MiB/s each way.
int throughput(int proxy_port, int target_port, uint64_t mib) {
    const uint64_t bytes = mib << 20;
    int listener = listen_on(target_port);
    std::thread target([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        stream_both_ways(fd, bytes);
        ::close(fd);
    });
    int fd = open_tunnel(proxy_port, target_port);
    auto start = Clock::now();
    stream_both_ways(fd, bytes);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    target.join();
    ::close(fd);
    std::printf("throughput_mib_s_each_way=%.1f seconds=%.3f\n", static_cast<double>(mib) / seconds, seconds);
    return 0;
}

int rate(int proxy_port, int target_port, int concurrency, double seconds) {
    int listener = listen_on(target_port);
    // Target: waits for the tunnel to end, then closes its side.
    for (int i = 0; i < std::max(concurrency, 4); ++i) {
        std::thread([listener] {
            for (;;) {
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0) continue;
                char c;
                while (::recv(fd, &c, 1, 0) > 0) {
                }
                ::close(fd);
            }
        }).detach();
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < concurrency; ++i) {
        // Each client opens and closes tunnels until `stop` is set. A tunnel already in progress
        // is still finished and counted. The counters are relaxed because their values are read
        // only after the joins.
        clients.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                // A tunnel counts once its 200 reply has arrived; the client then ends it.
                ::close(open_tunnel(proxy_port, target_port));
                done.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : clients) t.join();
    // Elapsed time is taken after the joins, so it includes the tunnels that were in flight at the
    // stop. The rate is completed tunnels divided by that time.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("tunnels_per_s=%.0f tunnels=%llu\n", static_cast<double>(done.load()) / elapsed,
                static_cast<unsigned long long>(done.load()));
    return 0;
}

// Each accepted target socket is kept in `accepted` so the target side stays open as well. The
// vector is read only after the join.
int idle(int proxy_port, int target_port, int count) {
    int listener = listen_on(target_port);
    std::vector<int> accepted;
    std::thread target([&] {
        for (int i = 0; i < count; ++i) accepted.push_back(::accept(listener, nullptr, nullptr));
    });
    std::vector<int> tunnels;
    for (int i = 0; i < count; ++i) tunnels.push_back(open_tunnel(proxy_port, target_port));
    target.join();
    // The count is flushed before blocking, so a process reading the output sees it while the
    // tunnels are still held.
    std::printf("idle_tunnels=%d\n", count);
    std::fflush(stdout);
    char buf[64];
    // Blocks until standard input reaches end of file or fails. Only then are both ends of every
    // tunnel closed.
    while (::read(0, buf, sizeof buf) > 0) {
    }
    for (int fd : tunnels) ::close(fd);
    for (int fd : accepted) ::close(fd);
    return 0;
}

// Collects everything until the peer closes or an error occurs. A failure looks the same as an
// early close, so the caller only sees fewer bytes.
std::string read_until_close(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}

// Reads a request head and then the body its Content-Length announces, discarding it.
bool read_request(int fd, SSL* ssl = nullptr) {
    std::string head;
    char buf[65536];
    auto read_some = [&](char* to, size_t n) -> ssize_t {
        return ssl ? SSL_read(ssl, to, static_cast<int>(n)) : ::recv(fd, to, n, 0);
    };
    size_t end;
    // Reads until the blank line ends the head. Any body bytes that came in the same reads stay in
    // `head`.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read_some(buf, sizeof buf);
        if (n <= 0) return false;
        head.append(buf, static_cast<size_t>(n));
    }
    // The header is matched only in exactly this spelling and case. The offset 18 is the length of
    // "\r\nContent-Length: ", and the check `at < end` keeps a match inside the body from
    // counting. A request without the header is treated as having no body.
    uint64_t length = 0;
    if (size_t at = head.find("\r\nContent-Length: "); at != std::string::npos && at < end)
        length = std::strtoull(head.c_str() + at + 18, nullptr, 10);
    // Body bytes that arrived with the head count toward `length`. The rest are read and thrown
    // away. The function returns false if the peer closes or fails before the announced length has
    // arrived.
    uint64_t got = head.size() - end - 4;
    while (got < length) {
        ssize_t n = read_some(buf, sizeof buf);
        if (n <= 0) return false;
        got += static_cast<uint64_t>(n);
    }
    return true;
}

// A complete two-byte response. Senders pass sizeof - 1 so the string's terminating NUL is not
// sent.
const char kResponse[] = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";

int tls(int proxy_port, int upstream_port, const char* cert, const char* key, int concurrency, double seconds) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "cannot load %s / %s\n", cert, key);
        return 1;
    }
    int listener = listen_on(upstream_port);
    // Starts at least two upstream threads. Each one does the TLS handshake, reads the request
    // through the TLS session, answers and shuts the session down. A failed handshake or read only
    // frees that connection.
    for (int i = 0; i < std::max(concurrency, 2); ++i) {
        std::thread([listener, ctx] {
            for (;;) {
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0) continue;
                SSL* ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1 && read_request(fd, ssl)) {
                    SSL_write(ssl, kResponse, sizeof kResponse - 1);
                    SSL_shutdown(ssl);
                }
                SSL_free(ssl);
                ::close(fd);
            }
        }).detach();
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0}, failed{0};
    std::vector<std::thread> clients;
    const std::string request = "GET http://localhost/ HTTP/1.1\r\n\r\n";
    for (int i = 0; i < concurrency; ++i) {
        // Each client sends an absolute-form GET to the proxy and reads until the proxy closes. A
        // reply that starts with "HTTP/1.1 200 " counts as done. Anything else, including an empty
        // reply, counts as failed.
        clients.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                int fd = dial(proxy_port);
                send_all(fd, request.data(), request.size());
                std::string reply = read_until_close(fd);
                ::close(fd);
                (reply.starts_with("HTTP/1.1 200 ") ? done : failed).fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : clients) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The rate counts only successful requests. Failures are reported separately.
    std::printf("requests_per_s=%.1f requests=%llu failed=%llu\n", static_cast<double>(done.load()) / elapsed,
                static_cast<unsigned long long>(done.load()), static_cast<unsigned long long>(failed.load()));
    return 0;
}

int record(int proxy_port, int upstream_port, int target_port, uint64_t mib, bool random_body) {
    int upstream = listen_on(upstream_port);
    std::thread([upstream] {
        for (;;) {
            int fd = ::accept(upstream, nullptr, nullptr);
            if (fd < 0) continue;
            if (read_request(fd)) send_all(fd, kResponse, sizeof kResponse - 1);
            ::close(fd);
        }
    }).detach();
    int targets = listen_on(target_port);
    // The echo target serves only the neighbour tunnel. It returns every byte until the tunnel
    // closes.
    std::thread([targets] {
        int fd = ::accept(targets, nullptr, nullptr);
        char c;
        while (::recv(fd, &c, 1, 0) == 1) send_all(fd, &c, 1);
        ::close(fd);
    }).detach();

    int neighbour = open_tunnel(proxy_port, target_port);
    int one = 1;
    ::setsockopt(neighbour, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::atomic<bool> posting{true};
    double longest_ms = 0;
    // The pinger measures one round trip through the neighbour tunnel, pauses 1 ms and repeats. It
    // keeps the longest wait it saw. The main thread reads `longest_ms` only after the join.
    std::thread pinger([&] {
        while (posting.load()) {
            auto sent = Clock::now();
            send_all(neighbour, "p", 1);
            char c;
            if (::recv(neighbour, &c, 1, 0) != 1) die("neighbour");
            longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const uint64_t bytes = mib << 20;
    auto start = Clock::now();
    int fd = dial(proxy_port);
    // The body length is announced in advance, and the recorded upstream reads exactly that many
    // bytes before it replies.
    std::string head = "POST http://localhost/r HTTP/1.1\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    send_all(fd, head.data(), head.size());
    std::string chunk(1 << 20, 'x');
    if (random_body) {
        // Every byte value alike: controls, quotes, and high bytes that are mostly not UTF-8.
        std::mt19937_64 bits(42);
        for (size_t i = 0; i < chunk.size(); i += 8) {
            uint64_t w = bits();
            std::memcpy(&chunk[i], &w, 8);
        }
    } else {
        // Every 1024th byte is a newline, so the text is lines of 1023 'x' characters each.
        for (size_t i = 1023; i < chunk.size(); i += 1024) chunk[i] = '\n';
    }
    for (uint64_t left = bytes; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        send_all(fd, chunk.data(), n);
        left -= n;
    }
    std::string reply = read_until_close(fd);
    double post_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    // The pinger is stopped only after the full reply. Its longest wait therefore covers the whole
    // POST, and it may finish one more ping after this.
    posting = false;
    pinger.join();
    ::close(neighbour);
    std::printf("neighbour_longest_ms=%.1f post_seconds=%.3f ok=%d\n", longest_ms, post_seconds,
                reply.starts_with("HTTP/1.1 200 ") ? 1 : 0);
    return 0;
}

int write_file(const char* path, uint64_t mib) {
    std::string chunk(1 << 20, 'x');
    auto start = Clock::now();
    // O_APPEND adds to any existing content, so repeated runs grow the file. The time covers the
    // open, the writes and the close.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) die("open");
    for (uint64_t i = 0; i < mib; ++i) {
        // Handles short writes within each 1 MiB chunk. Any failed or zero-byte write ends the
        // run.
        for (size_t done = 0; done < chunk.size();) {
            ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n <= 0) die("write");
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    std::printf("write_ms=%.1f\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return 0;
}

int lookup(int proxy_port, int target_port, int stuck) {
    // Binding port 53 usually needs elevated privileges. The socket never sends anything, so every
    // query the proxy makes here gets no answer.
    int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind 127.0.0.1:53");
    int targets = listen_on(target_port);
    std::thread([targets] {
        for (;;) ::accept(targets, nullptr, nullptr);
    }).detach();

    std::vector<int> waiting;
    std::string req = "CONNECT stuck.test:" + std::to_string(target_port) + " HTTP/1.1\r\n\r\n";
    // Each CONNECT for stuck.test is sent on its own connection and has no Host header. The
    // sockets are kept open so those requests stay pending.
    for (int i = 0; i < stuck; ++i) {
        waiting.push_back(dial(proxy_port));
        send_all(waiting.back(), req.data(), req.size());
    }
    // Wait until the queries of every stuck lookup that the proxy runs have arrived (one
    // source port per lookup), or for a second of silence.
    std::vector<uint16_t> ports;
    // Collects distinct source ports of incoming queries. The loop ends after one second with no
    // query, or on the first query that arrives once the count has reached `stuck`.
    for (;;) {
        pollfd p{dns, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0 || static_cast<int>(ports.size()) >= stuck) break;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (::recvfrom(dns, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
        if (std::find(ports.begin(), ports.end(), from.sin_port) == ports.end()) ports.push_back(from.sin_port);
    }
    auto start = Clock::now();
    int fd = dial(proxy_port);
    std::string known = "CONNECT good.test:" + std::to_string(target_port) + " HTTP/1.1\r\n\r\n";
    send_all(fd, known.data(), known.size());
    char buf[256];
    // Only the first read is timed, so the time runs until the first reply bytes arrive. The
    // status is the three characters after "HTTP/1.1 ". A reply shorter than 12 bytes, or none at
    // all, prints "none".
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::string reply(buf, n > 0 ? static_cast<size_t>(n) : 0);
    std::string status = reply.size() >= 12 ? reply.substr(9, 3) : "none";
    std::printf("known_name_ms=%.1f status=%s stuck_lookups_seen=%zu\n", ms, status.c_str(), ports.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // "write" is checked first because it takes a file and a size rather than ports, with exactly
    // four arguments.
    if (argc == 4 && std::string(argv[1]) == "write") return write_file(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s throughput|rate|idle|tls|record|lookup <proxy-port> <target-port> ...\n",
                     argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    // atoi gives 0 for text that is not a number, and is not checked.
    int proxy_port = std::atoi(argv[2]), target_port = std::atoi(argv[3]);
    if (mode == "throughput") return throughput(proxy_port, target_port, std::strtoull(argv[4], nullptr, 10));
    // A mode given too few arguments for it falls through to "unknown mode" with status 2.
    if (mode == "rate" && argc >= 6) return rate(proxy_port, target_port, std::atoi(argv[4]), std::atof(argv[5]));
    if (mode == "idle") return idle(proxy_port, target_port, std::atoi(argv[4]));
    if (mode == "tls" && argc >= 8)
        return tls(proxy_port, target_port, argv[4], argv[5], std::atoi(argv[6]), std::atof(argv[7]));
    // The body is random bytes only if the sixth argument is exactly "random". Anything else,
    // including "ascii" or no argument, gives text lines.
    if (mode == "record" && argc >= 6)
        return record(proxy_port, target_port, std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10),
                      argc >= 7 && std::string(argv[6]) == "random");
    if (mode == "lookup") return lookup(proxy_port, target_port, std::atoi(argv[4]));
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
