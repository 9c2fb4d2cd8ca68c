#pragma once
// The byte-level side of credential-injecting forwarding: the injection rule, the
// rewrite of a client's head into the head sent upstream, and the record line.

#include <cstdint>
#include <functional>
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

/// The same line handed to `sink` in order, in pieces of about `piece` bytes, so that a
/// large body's line never has to be held whole.
void write_record_line(const ForwardedRequest& request, std::string_view body, std::size_t piece,
                       const std::function<void(std::string_view)>& sink);

}  // namespace egress
