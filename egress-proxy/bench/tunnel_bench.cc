// Load generator for CONNECT proxies on loopback. It serves its own targets and
// drives tunnels through the proxy under test:
//   throughput <proxy-port> <target-port> <mib>     one tunnel, <mib> MiB each way
//   rate <proxy-port> <target-port> <concurrency> <seconds>
//                                                   tunnels set up (CONNECT answered
//                                                   200) and closed per second
//   idle <proxy-port> <target-port> <count>         holds <count> idle tunnels open
//                                                   until standard input closes
// Each mode prints one line of results on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

void send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) die("send");
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// Opens a tunnel: CONNECT, then the proxy's reply head read up to its blank line.
int open_tunnel(int proxy_port, int target_port) {
    int fd = dial(proxy_port);
    std::string req = "CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(target_port) + "\r\n\r\n";
    send_all(fd, req.data(), req.size());
    // Peek, then take exactly the head, so that tunnel bytes behind it stay unread.
    std::string head;
    char buf[4096];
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
    if (head.find(" 200 ") == std::string::npos) {
        std::fprintf(stderr, "tunnel refused: %s\n", head.c_str());
        std::exit(1);
    }
    return fd;
}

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
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("tunnels_per_s=%.0f tunnels=%llu\n", static_cast<double>(done.load()) / elapsed,
                static_cast<unsigned long long>(done.load()));
    return 0;
}

int idle(int proxy_port, int target_port, int count) {
    int listener = listen_on(target_port);
    std::vector<int> accepted;
    std::thread target([&] {
        for (int i = 0; i < count; ++i) accepted.push_back(::accept(listener, nullptr, nullptr));
    });
    std::vector<int> tunnels;
    for (int i = 0; i < count; ++i) tunnels.push_back(open_tunnel(proxy_port, target_port));
    target.join();
    std::printf("idle_tunnels=%d\n", count);
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    for (int fd : tunnels) ::close(fd);
    for (int fd : accepted) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s throughput|rate|idle <proxy-port> <target-port> ...\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    int proxy_port = std::atoi(argv[2]), target_port = std::atoi(argv[3]);
    if (mode == "throughput") return throughput(proxy_port, target_port, std::strtoull(argv[4], nullptr, 10));
    if (mode == "rate" && argc >= 6) return rate(proxy_port, target_port, std::atoi(argv[4]), std::atof(argv[5]));
    if (mode == "idle") return idle(proxy_port, target_port, std::atoi(argv[4]));
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
