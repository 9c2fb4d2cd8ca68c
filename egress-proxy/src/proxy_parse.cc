/*
 * Turns raw request bytes from the proxy and control listeners into small structs, and builds the
 * exact reply bytes sent back, with no I/O of its own. The proxy side reads only the request line
 * of a head whose end find_head_end has located. The control side reads the whole head, and
 * parse_allow_body then reads the body.
 */
#include "proxy_parse.h"

#include <nlohmann/json.hpp>

#include "text.h"

namespace egress {

std::size_t find_head_end(std::string_view buf, std::size_t from) {
    // Backing up three bytes finds a terminator that began in bytes already scanned and ends in
    // new ones: with from = 10 the search starts at 7, so CR LF CR LF at 7..10 gives 11.
    std::size_t start = from >= 3 ? from - 3 : 0;
    std::size_t at = buf.find("\r\n\r\n", start);
    return at == std::string_view::npos ? at : at + 4;
}

std::optional<RequestLine> parse_request_line(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) return std::nullopt;
    // Splitting on single spaces turns a doubled space into an empty extra piece, so such a line
    // is refused.
    auto pieces = split(line, " ");
    if (pieces.size() != 3 || !pieces[2].starts_with("HTTP/")) return std::nullopt;

    RequestLine out{ascii_upper(pieces[0]), std::nullopt};
    std::string_view target = pieces[1];
    if (std::size_t colon = target.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = target.substr(0, colon);
        auto port = parse_plus_decimal(target.substr(colon + 1), 65535);
        // The host goes into the 403 status line, which a CR or NUL of the client's own would
        // split; a tab is fine there, as in any reason phrase.
        if (!host.empty() && !has_control_but_tab(host) && port && *port != 0)
            out.authority = Authority{ascii_lower(host), static_cast<std::uint16_t>(*port)};
    }
    return out;
}

std::optional<ControlRequest> parse_control_head(std::string_view head) {
    std::string text = utf8_replacing_bad_subparts(head);
    auto lines = split(text, "\r\n");
    auto first = split(lines[0], " ");
    if (first.size() < 2) return std::nullopt;

    ControlRequest req;
    req.method = first[0];
    req.path = first[1];
    // Headers end at the first empty line. A line with no colon is skipped, and a repeated name
    // keeps its last value in the map and in content_length alike. An unreadable Content-Length
    // counts as 0.
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        std::string_view line = lines[i];
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = ascii_lower(trim_unicode_space(line.substr(0, colon)));
        std::string_view value = trim_unicode_space(line.substr(colon + 1));
        if (name == "content-length")
            req.content_length = parse_plus_decimal(value, UINT64_MAX).value_or(0);
        req.headers[std::move(name)] = std::string(value);
    }
    return req;
}

std::optional<std::string> parse_allow_body(std::string_view body) {
    // The JSON reader skips a leading byte-order mark and takes a NUL byte for the end
    // of its input; neither belongs to a JSON text, so such a body is refused here.
    if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) return std::nullopt;
    // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
    auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto it = json.find("host");
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string status_reply(unsigned status, std::string_view reason) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out.append(reason);
    out += "\r\ncontent-length: 0\r\n\r\n";
    return out;
}

std::string json_reply(std::string_view body) {
    std::string out = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    out.append(body);
    return out;
}

}  // namespace egress

namespace egress {

Result<BindAddress> parse_bind(std::string_view text) {
    std::size_t colon = text.rfind(':');
    // Requiring colon > 0 refuses an empty host such as ":8080". Port 0 passes here, unlike in
    // parse_request_line.
    if (colon != std::string_view::npos && colon > 0) {
        if (auto port = parse_plus_decimal(text.substr(colon + 1), 65535))
            return BindAddress{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
    }
    return fail("--bind must be host:port, got " + quoted(text));
}

}  // namespace egress
