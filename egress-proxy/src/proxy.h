#pragma once
// The proxy server: its configuration, the run time it runs on, and its listeners.
// Everything asynchronous lives behind this header, in proxy.cc and forward.cc.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "allow.h"
#include "forward_rewrite.h"
#include "result.h"

namespace egress {

/// A connect time-out; empty means no limit (a time-out too large to schedule).
using Timeout = std::optional<std::chrono::nanoseconds>;

struct ServerConfig {
    std::string host;
    std::uint16_t port = 0;
    AllowList allow_list;
    std::optional<InjectRule> inject;
    std::optional<std::string> record_path;
    std::optional<std::string> control_token;
    Timeout connect_timeout;
    std::uint16_t control_port = 0;
};

/// One scheduler thread for every connection, plus a pool of threads that resolve host
/// names and make record lines, growing with demand and shrinking when idle.
class Runtime {
public:
    /// The run time, or the system's error text.
    static Result<std::unique_ptr<Runtime>> create();
    ~Runtime();

    /// Binds, announces and serves until the proxy listener fails; returns the exit code.
    int serve(ServerConfig config);

private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace egress
