// tavrix-egress-proxy: reads its options, builds the allow list and the injection
// rule, then serves on one scheduler thread until it is killed.

#include <malloc.h>
#include <sys/resource.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "allow.h"
#include "forward_rewrite.h"
#include "proxy.h"
#include "proxy_parse.h"
#include "text.h"

namespace egress {
namespace {

struct ProxyArgs {
    std::string bind_address = "127.0.0.1:8899";
    std::vector<std::string> allow_entries;
    std::optional<InjectRule> inject;
    std::optional<std::string> record_path;
    std::optional<std::string> control_token;
    double connect_timeout = 10.0;
    std::uint16_t control_port = 0;
};

void error_line(const std::string& message) { std::fprintf(stderr, "error: %s\n", message.c_str()); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
    auto value = parse_plus_decimal(text, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// A decimal number with optional sign, fraction and exponent, or inf, infinity or nan
// in any case; nothing else (no hexadecimal, no blanks).
std::optional<double> parse_seconds(std::string_view text) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    std::string lower = ascii_lower(rest);
    bool word = lower == "inf" || lower == "infinity" || lower == "nan";
    if (!word) {
        std::size_t i = 0, int_digits = 0, frac_digits = 0;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++int_digits;
        if (i < rest.size() && rest[i] == '.') {
            ++i;
            while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++frac_digits;
        }
        if (int_digits + frac_digits == 0) return std::nullopt;
        if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
            ++i;
            if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
            std::size_t exp_digits = 0;
            while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++exp_digits;
            if (exp_digits == 0) return std::nullopt;
        }
        if (i != rest.size()) return std::nullopt;
    }
    return std::strtod(std::string(text).c_str(), nullptr);
}

// The variable's value when it is set, valid UTF-8 and not empty. A name holding "="
// names no variable; getenv would match it against the start of another variable's
// entry ("A=B" finds the rest of A's value when A begins with "B=").
std::optional<std::string> read_env(const std::string& name) {
    if (name.find('=') != std::string::npos) return std::nullopt;
    const char* value = std::getenv(name.c_str());
    if (!value || !*value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

/// The options, or the exit code after any message has been written.
Result<ProxyArgs, int> parse_args(const std::vector<std::string>& argv) {
    enum class Opt {
        Bind, Allow, InjectHost, InjectPort, InjectHeader, InjectScheme, InjectSecretEnv,
        ControlPort, ControlTokenEnv, ConnectTimeout, RecordRequests,
    };
    static const std::map<std::string_view, Opt> names = {
        {"--bind", Opt::Bind},
        {"--allow", Opt::Allow},
        {"--inject-host", Opt::InjectHost},
        {"--inject-port", Opt::InjectPort},
        {"--inject-header", Opt::InjectHeader},
        {"--inject-scheme", Opt::InjectScheme},
        {"--inject-secret-env", Opt::InjectSecretEnv},
        {"--control-port", Opt::ControlPort},
        {"--control-token-env", Opt::ControlTokenEnv},
        {"--connect-timeout", Opt::ConnectTimeout},
        {"--record-requests", Opt::RecordRequests},
    };

    ProxyArgs args;
    std::optional<std::string> inject_host, secret_env, token_env;
    std::optional<std::uint16_t> inject_port;
    std::string inject_header = "Authorization", inject_scheme = "https";

    for (std::size_t i = 0; i < argv.size(); i += 2) {
        auto it = names.find(argv[i]);
        if (it == names.end()) {
            error_line("unknown argument " + argv[i]);
            return unexpected(2);
        }
        if (i + 1 >= argv.size()) return unexpected(2);
        const std::string& value = argv[i + 1];
        switch (it->second) {
            case Opt::Bind: args.bind_address = value; break;
            case Opt::Allow: args.allow_entries.push_back(value); break;
            case Opt::InjectHost: inject_host = value; break;
            case Opt::InjectHeader: inject_header = value; break;
            case Opt::InjectScheme: inject_scheme = value; break;
            case Opt::InjectSecretEnv: secret_env = value; break;
            case Opt::ControlTokenEnv: token_env = value; break;
            case Opt::RecordRequests: args.record_path = value; break;
            case Opt::InjectPort:
                inject_port = parse_port(value);
                if (!inject_port) return unexpected(2);
                break;
            case Opt::ControlPort: {
                auto port = parse_port(value);
                if (!port) return unexpected(2);
                args.control_port = *port;
                break;
            }
            case Opt::ConnectTimeout: {
                auto seconds = parse_seconds(value);
                if (!seconds) return unexpected(2);
                args.connect_timeout = *seconds;
                break;
            }
        }
    }

    if (inject_host.has_value() != secret_env.has_value()) {
        error_line("--inject-host and --inject-secret-env must come together");
        return unexpected(2);
    }
    if (!inject_host && args.record_path) {
        error_line("--record-requests requires --inject-host");
        return unexpected(2);
    }
    if (inject_host) {
        auto secret = read_env(*secret_env);
        if (!secret) {
            error_line("inject secret env var " + quoted(*secret_env) + " is empty or unset");
            return unexpected(2);
        }
        auto rule = InjectRule::create(*inject_host, std::move(*secret), inject_header, inject_scheme, inject_port);
        if (!rule) {
            error_line(rule.error());
            return unexpected(2);
        }
        args.inject = std::move(*rule);
    }
    if (token_env) {
        args.control_token = read_env(*token_env);
        if (!args.control_token) {
            error_line("control token env var " + quoted(*token_env) + " is empty or unset");
            return unexpected(2);
        }
    }
    return args;
}

// Seconds to a duration, rounded to whole nanoseconds. Beyond what a timer can hold
// (about 292 years) a time-out is the same as none.
Result<Timeout> to_timeout(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 18446744073709551616.0)
        return fail(std::string("--connect-timeout must be a finite number of seconds from 0 to below 2^64"));
    constexpr double kTimerLimitSeconds = 100.0 * 365 * 24 * 3600;
    if (seconds > kTimerLimitSeconds) return Timeout{};
    return Timeout{std::chrono::nanoseconds(std::llround(seconds * 1e9))};
}

// Each tunnel holds two descriptors; the default soft limit of 1024 would cap the
// proxy at about 500 tunnels, so take what the hard limit allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // A record file that reaches the file-size limit fails its write, which loses that one
    // line; the signal would end the proxy and every connection with it.
    std::signal(SIGXFSZ, SIG_IGN);
    // Every tunnel takes and returns two 64 KiB buffers; without these the heap top
    // is given back to the system and taken again for nearly every tunnel.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    auto runtime = Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
        return 101;
    }

    auto args = parse_args(std::vector<std::string>(argv + 1, argv + argc));
    if (!args) return args.error();
    auto bind = parse_bind(args->bind_address);
    if (!bind) {
        error_line(bind.error());
        return 2;
    }
    auto allow_list = AllowList::create(args->allow_entries);
    if (!allow_list) {
        error_line(allow_list.error());
        return 2;
    }
    auto timeout = to_timeout(args->connect_timeout);
    if (!timeout) {
        error_line(timeout.error());
        return 2;
    }

    raise_descriptor_limit();
    ServerConfig config{
        .host = std::move(bind->host),
        .port = bind->port,
        .allow_list = std::move(*allow_list),
        .inject = std::move(args->inject),
        .record_path = std::move(args->record_path),
        .control_token = std::move(args->control_token),
        .connect_timeout = *timeout,
        .control_port = args->control_port,
    };
    return (*runtime)->serve(std::move(config));
}

}  // namespace
}  // namespace egress

int main(int argc, char** argv) {
    int code = egress::run(argc, argv);
    // Ending without unwinding: pending connections and a resolver thread that may
    // still wait for a name server have nothing left to do.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
