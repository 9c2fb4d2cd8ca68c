#include "forward_rewrite.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "text.h"

namespace egress {
namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection", "keep-alive", "proxy-connection", "proxy-authorization", "te",
    "trailer",    "transfer-encoding", "upgrade",   "expect"};

bool is_hop_by_hop(std::string_view key) {
    for (std::string_view name : kHopByHop)
        if (key == name) return true;
    return false;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when one of the eight bytes needs more than a copy: a control character, a double
// quote, a backslash, or a byte of a multi-byte (or ill-formed) UTF-8 sequence.
bool needs_care(std::uint64_t w) {
    std::uint64_t control = (w - kEveryByte * 0x20) & ~w;
    std::uint64_t q = w ^ (kEveryByte * '"');
    std::uint64_t b = w ^ (kEveryByte * '\\');
    std::uint64_t quote = (q - kEveryByte) & ~q;
    std::uint64_t backslash = (b - kEveryByte) & ~b;
    return ((control | quote | backslash | w) & kHighBits) != 0;
}

bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Collects output and hands it on in pieces of about `piece` bytes.
class PieceWriter {
public:
    PieceWriter(std::size_t piece, const std::function<void(std::string_view)>& sink) : piece_(piece), sink_(sink) {
        out_.reserve(piece + 64);
    }
    void append(const char* data, std::size_t n) {
        out_.append(data, n);
        if (out_.size() >= piece_) flush();
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void flush() {
        if (!out_.empty()) sink_(out_);
        out_.clear();
    }

private:
    const std::size_t piece_;
    const std::function<void(std::string_view)>& sink_;
    std::string out_;
};

// Appends `text` as the inside of a JSON string, in one pass: runs of plain ASCII are
// copied whole, well-formed UTF-8 is kept, each ill-formed subpart becomes U+FFFD. A run
// goes out in slices, so that no piece grows much beyond its size.
void append_json_text(PieceWriter& out, std::string_view text, std::size_t slice) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin;
    while (p < end) {
        const char* run = p;
        for (std::uint64_t w; end - p >= 8; p += 8) {
            std::memcpy(&w, p, 8);
            if (needs_care(w)) break;
        }
        while (p < end && is_plain(static_cast<unsigned char>(*p))) ++p;
        for (; static_cast<std::size_t>(p - run) > slice; run += slice) out.append(run, slice);
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;

        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            Utf8Sequence seq = utf8_sequence_at(text, static_cast<std::size_t>(p - begin));
            if (seq.valid)
                out.append(p, seq.length);
            else
                out.append("\xEF\xBF\xBD", 3);
            p += seq.length;
            continue;
        }
        ++p;
        switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\b': out.append("\\b", 2); break;
            case '\t': out.append("\\t", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\f': out.append("\\f", 2); break;
            case '\r': out.append("\\r", 2); break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(escape, sizeof escape);
            }
        }
    }
}

}  // namespace

Result<InjectRule> InjectRule::create(std::string host, std::string secret, std::string header, std::string scheme,
                                      std::optional<std::uint16_t> port) {
    if (host.empty()) return fail("InjectRule.host is required");
    if (secret.empty()) return fail("InjectRule.secret is required (fail-closed)");
    if (scheme != "https" && scheme != "http") return fail("InjectRule.scheme must be https|http, got " + quoted(scheme));
    return InjectRule{std::move(host), std::move(secret), std::move(header), std::move(scheme), port};
}

Result<ForwardedRequest, Refusal> parse_and_rewrite_request(std::string_view head, const InjectRule& rule) {
    std::string text = utf8_replacing_bad_subparts(head);
    auto lines = split(text, "\r\n");
    // A lone CR or LF left inside a line would carry header lines of the client's own past the
    // rewrite to an upstream that also ends lines there, next to the injected credential; a NUL
    // ends a name or value early for upstreams that read C strings.
    constexpr std::string_view kRefusedInLines("\r\n\0", 3);
    for (std::size_t i = 0; i < lines.size() && (i == 0 || !lines[i].empty()); ++i)
        if (lines[i].find_first_of(kRefusedInLines) != std::string_view::npos) return unexpected(Refusal::BadRequest);
    auto first = split(lines[0], " ");
    if (first.size() != 3 || !first[2].starts_with("HTTP/")) return unexpected(Refusal::BadRequest);
    std::string_view method = first[0], target = first[1];
    if (!target.starts_with("http://")) return unexpected(Refusal::Forbidden);

    std::string_view rest = target.substr(7);
    std::string_view authority = rest;
    std::string path = "/";
    if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path.append(rest.substr(slash + 1));
    }
    if (authority.empty()) return unexpected(Refusal::Forbidden);
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return unexpected(Refusal::Forbidden);
        host = authority.substr(1, close - 1);
    } else if (std::size_t colon = authority.rfind(':');
               colon != std::string_view::npos && all_digits(authority.substr(colon + 1))) {
        host = authority.substr(0, colon);
    }
    if (host.empty() || !ascii_iequals(host, rule.host)) return unexpected(Refusal::Forbidden);

    ForwardedRequest out;
    out.method = std::string(method);
    out.path = std::move(path);
    const std::string credential_key = ascii_lower(rule.header);
    std::vector<std::pair<std::string_view, std::string_view>> kept;
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        std::string_view line = lines[i];
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return unexpected(Refusal::BadRequest);
        std::string_view name = trim_unicode_space(line.substr(0, colon));
        // A name is a token. Upstreams that skip, fold or cut at other bytes could read
        // "Transfer-Encoding\x01" or "Transfer Encoding" as a header this rewrite never saw.
        if (!is_http_token(name)) return unexpected(Refusal::BadRequest);
        std::string_view value = trim_unicode_space(line.substr(colon + 1));
        std::string key = ascii_lower(name);
        if (key == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos)
            out.chunked = true;
        if (is_hop_by_hop(key) || key == credential_key || key == "host") continue;
        if (key == "content-length") {
            auto length = parse_plus_decimal(value, UINT64_MAX);
            if (!length) return unexpected(Refusal::BadRequest);
            out.content_length = *length;
            continue;
        }
        kept.emplace_back(name, value);
    }

    std::string& h = out.head;
    h.reserve(text.size() + rule.host.size() + rule.header.size() + rule.secret.size() + 64);
    h.append(out.method).append(" ").append(out.path).append(" HTTP/1.1\r\nHost: ").append(rule.host).append("\r\n");
    for (auto [name, value] : kept) h.append(name).append(": ").append(value).append("\r\n");
    if (out.content_length != 0) h.append("Content-Length: ").append(std::to_string(out.content_length)).append("\r\n");
    h.append(rule.header).append(": ").append(rule.secret).append("\r\nConnection: close\r\n\r\n");
    return out;
}

void write_record_line(const ForwardedRequest& request, std::string_view body, std::size_t piece,
                       const std::function<void(std::string_view)>& sink) {
    PieceWriter out(piece, sink);
    out.append("{\"body\":\"");
    append_json_text(out, body, piece);
    out.append("\",\"body_bytes\":");
    out.append(std::to_string(body.size()));
    out.append(",\"method\":\"");
    append_json_text(out, request.method, piece);
    out.append("\",\"path\":\"");
    append_json_text(out, request.path, piece);
    out.append("\"}\n");
    out.flush();
}

std::string record_line(const ForwardedRequest& request, std::string_view body) {
    std::string line;
    line.reserve(body.size() + body.size() / 16 + request.method.size() + request.path.size() + 64);
    write_record_line(request, body, 64 * 1024, [&](std::string_view piece) { line.append(piece); });
    return line;
}

}  // namespace egress
