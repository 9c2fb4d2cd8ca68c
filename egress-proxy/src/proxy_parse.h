#pragma once
// The byte-level side of the proxy and control listeners: request-line and control
// request parsing and the exact reply texts. No I/O here, so it can be fuzzed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace egress {

/// The largest request head: a blank line ending at this byte is still accepted.
inline constexpr std::size_t kMaxHead = 16385;

/// Where the first CR LF CR LF in `buf` ends (one past its last byte), looking only at
/// terminators that end after `from` (the bytes before it are known to hold none);
/// npos when there is none.
std::size_t find_head_end(std::string_view buf, std::size_t from = 0);

struct Authority {
    std::string host;  // ASCII lower case, no control byte but a tab
    std::uint16_t port;
    bool operator==(const Authority&) const = default;
};

struct RequestLine {
    std::string method;  // ASCII upper case
    std::optional<Authority> authority;
    bool operator==(const RequestLine&) const = default;
};

/// The request line of a proxy request head; nullopt when it is unreadable.
std::optional<RequestLine> parse_request_line(std::string_view head);

struct ControlRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case name -> trimmed value
    std::uint64_t content_length = 0;
};

/// The control request head; nullopt when the request line has no second piece.
std::optional<ControlRequest> parse_control_head(std::string_view head);

/// The "host" string member of a control request body; nullopt when the body is not
/// JSON or has no such member.
std::optional<std::string> parse_allow_body(std::string_view body);

/// "HTTP/1.1 {status} {reason}" with an empty body.
std::string status_reply(unsigned status, std::string_view reason);

/// The 200 answer of the control endpoint for a JSON body.
std::string json_reply(std::string_view body);

}  // namespace egress

namespace egress {

struct BindAddress {
    std::string host;  // unchanged: not trimmed, not lower-cased, brackets kept
    std::uint16_t port;
};

/// Splits "host:port" at its last colon, or gives the message for a malformed text.
Result<BindAddress> parse_bind(std::string_view text);

}  // namespace egress
