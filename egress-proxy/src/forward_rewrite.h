#pragma once
// The byte-level side of credential-injecting forwarding: the injection rule, the
// rewrite of a client's head into the head sent upstream, and the record line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace egress {

struct InjectRule {
    std::string host;    // exactly as configured
    std::string secret;  // never written anywhere but the upstream head
    std::string header;  // may be empty
    std::string scheme;  // "https" or "http"
    std::optional<std::uint16_t> port;

    static Result<InjectRule> create(std::string host, std::string secret, std::string header, std::string scheme,
                                     std::optional<std::uint16_t> port);

    std::uint16_t effective_port() const { return port ? *port : scheme == "https" ? 443 : 80; }
};

struct ForwardedRequest {
    std::string method;  // as sent, case kept
    std::string path;    // origin form, begins with '/'
    std::string head;    // the whole head sent upstream, secret included
    std::uint64_t content_length = 0;
    bool chunked = false;
};

enum class Refusal { BadRequest, Forbidden };

/// Rewrites the client's head for the rule's upstream, or says why it is refused.
Result<ForwardedRequest, Refusal> parse_and_rewrite_request(std::string_view head, const InjectRule& rule);

/// One compact JSON line (ending in a line feed) describing a forwarded request.
std::string record_line(const ForwardedRequest& request, std::string_view body);

/// The same line a piece at a time, so that a large body's line is never held whole and
/// each piece can be made on one thread and written on another. Views `body`, which must
/// outlive it; the request is copied.
class RecordLineWriter {
public:
    /// Escapes one character at most this many bytes (a control byte as \u00XX).
    static constexpr std::size_t kLongestEscape = 6;

    RecordLineWriter(const ForwardedRequest& request, std::string_view body);

    /// The next piece of the line: at least one byte and fewer than `size` +
    /// kLongestEscape while the line is not done, empty after.
    std::string next(std::size_t size);
    bool done() const { return stage_ == Stage::Done; }

private:
    enum class Stage { Head, Body, Tail, Done };
    std::string_view body_;
    std::string tail_;  // everything after the body, escaped once up front
    Stage stage_ = Stage::Head;
    std::size_t at_ = 0;  // within the body or the text of the current stage
};

}  // namespace egress
