#include "forward_rewrite.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

// Writes one character that is not plain ASCII at `p` (inside `text`) as JSON string
// content at `o`: an escape, a well-formed UTF-8 sequence as it is, or U+FFFD for an
// ill-formed subpart. Returns how far it read; never writes more than kLongestEscape bytes.
// Bytes are stored one by one: a library copy of a few bytes costs more than the character.
std::size_t escape_one(std::string_view text, const char* p, char*& o) {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
        Utf8Sequence seq = utf8_sequence_at(text, static_cast<std::size_t>(p - text.data()));
        if (!seq.valid) {
            *o++ = '\xEF';  // U+FFFD
            *o++ = '\xBF';
            *o++ = '\xBD';
            return seq.length;
        }
        for (std::size_t i = 0; i < seq.length; ++i) *o++ = p[i];
        return seq.length;
    }
    char short_form = 0;
    switch (c) {
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case '\b': short_form = 'b'; break;
        case '\t': short_form = 't'; break;
        case '\n': short_form = 'n'; break;
        case '\f': short_form = 'f'; break;
        case '\r': short_form = 'r'; break;
        default: break;
    }
    if (short_form) {
        const char escape[2] = {'\\', short_form};
        std::memcpy(o, escape, 2);
        o += 2;
    } else {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(o, escape, 6);
        o += 6;
    }
    return 1;
}

// Writes `text` from `at` on as the inside of a JSON string, from `o` until the output
// reaches `limit` or the text ends; `at` moves past what was read, and the new end of
// the output is returned. Runs of plain ASCII are copied whole (probed eight bytes at a
// time), everything else goes through escape_one, so the output stops before `limit` +
// kLongestEscape.
char* escape_json_text(std::string_view text, std::size_t& at, char* o, const char* limit) {
    const char* p = text.data() + at;
    const char* const end = text.data() + text.size();
    while (p < end && o < limit) {
        const char* const run_end = p + std::min<std::size_t>(end - p, limit - o);
        for (std::uint64_t w; run_end - p >= 8; p += 8, o += 8) {
            std::memcpy(&w, p, 8);
            if (needs_care(w)) break;
            std::memcpy(o, &w, 8);
        }
        while (p < run_end && is_plain(static_cast<unsigned char>(*p))) *o++ = *p++;
        // The run stopped at the end of the text or of the room, or before a byte that needs care.
        if (p < end && o < limit) p += escape_one(text, p, o);
    }
    at = static_cast<std::size_t>(p - text.data());
    return o;
}

constexpr std::string_view kLineHead = "{\"body\":\"";

std::string escaped(std::string_view text) {
    std::string out(text.size() * RecordLineWriter::kLongestEscape, '\0');
    std::size_t at = 0;
    char* end = escape_json_text(text, at, out.data(), out.data() + out.size());
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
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
    auto first = split(lines[0], " ");
    if (first.size() != 3 || !first[2].starts_with("HTTP/")) return unexpected(Refusal::BadRequest);
    std::string_view method = first[0], target = first[1];
    // Whether the target may be forwarded at all is settled first: a target that would never be
    // forwarded is refused as such (403), whatever bytes the rest of the head holds. The byte
    // checks further down guard only what goes upstream.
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

    // A lone CR or LF left inside a line would carry header lines of the client's own past the
    // rewrite to an upstream that also ends lines there, next to the injected credential; a NUL
    // ends a name or value early for upstreams that read C strings.
    constexpr std::string_view kRefusedInLines("\r\n\0", 3);
    for (std::size_t i = 0; i < lines.size() && (i == 0 || !lines[i].empty()); ++i)
        if (lines[i].find_first_of(kRefusedInLines) != std::string_view::npos) return unexpected(Refusal::BadRequest);
    // Method and target go upstream as they came: "GET\t/admin", or a target with a tab or
    // another control byte in it, would be read by some upstreams as another method or target
    // than this proxy saw. A space cannot be in either: the line is split at it.
    if (!is_http_token(method) || has_control(target)) return unexpected(Refusal::BadRequest);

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
        std::string_view value = trim_unicode_space(line.substr(colon + 1));
        std::string key = ascii_lower(name);
        if (key == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos)
            out.chunked = true;
        // Dropped lines go nowhere, so only what is kept must be safe to send.
        if (is_hop_by_hop(key) || key == credential_key || key == "host") continue;
        if (key == "content-length") {
            auto length = parse_plus_decimal(value, UINT64_MAX);
            if (!length) return unexpected(Refusal::BadRequest);
            out.content_length = *length;
            continue;
        }
        // A name is a token and a value holds no control byte but a tab. Upstreams that skip,
        // fold or cut at other bytes could read "Transfer-Encoding\x01" or "Transfer Encoding"
        // as a header this rewrite never saw, or a value other than the one it kept.
        if (!is_http_token(name) || has_control_but_tab(value)) return unexpected(Refusal::BadRequest);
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

RecordLineWriter::RecordLineWriter(const ForwardedRequest& request, std::string_view body)
    : body_(body),
      tail_("\",\"body_bytes\":" + std::to_string(body.size()) + ",\"method\":\"" + escaped(request.method) +
            "\",\"path\":\"" + escaped(request.path) + "\"}\n") {}

std::string RecordLineWriter::next(std::size_t size) {
    size = std::max<std::size_t>(size, 1);
    std::string piece(size + kLongestEscape - 1, '\0');
    char* o = piece.data();
    const char* const limit = o + size;
    while (o < limit && stage_ != Stage::Done) {
        if (stage_ == Stage::Body) {
            o = escape_json_text(body_, at_, o, limit);
            if (at_ == body_.size()) stage_ = Stage::Tail, at_ = 0;
            continue;
        }
        std::string_view text = stage_ == Stage::Head ? kLineHead : std::string_view(tail_);
        std::size_t n = std::min<std::size_t>(text.size() - at_, static_cast<std::size_t>(limit - o));
        std::memcpy(o, text.data() + at_, n);
        o += n;
        at_ += n;
        if (at_ == text.size()) stage_ = stage_ == Stage::Head ? Stage::Body : Stage::Done, at_ = 0;
    }
    piece.resize(static_cast<std::size_t>(o - piece.data()));
    return piece;
}

std::string record_line(const ForwardedRequest& request, std::string_view body) {
    RecordLineWriter writer(request, body);
    std::string line;
    line.reserve(body.size() + body.size() / 16 + request.method.size() + request.path.size() + 64);
    while (!writer.done()) line += writer.next(64 * 1024);
    return line;
}

}  // namespace egress
