// The forwarded-head rewrite: never crashes; refuses a well-formed request line whose target
// is not absolute http:// with 403, whatever else the head holds; and every rewritten head is
// one well-formed head, free of NUL bytes, whose request line is the method, the path and
// HTTP/1.1, whose method and every field name are tokens, whose path holds no space or
// control byte and whose values hold no control byte but a tab, that carries the credential
// exactly once, at its end; its record line is the same whole or in pieces.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "forward_rewrite.h"

namespace {

// Written apart from the rewrite's own check, so that a fault there shows here.
bool token(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
    return true;
}

bool control_but_tab(std::string_view text) {
    for (char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
}

// A request line of three pieces, the last a version, whose target is never forwarded.
bool never_forwarded(std::string_view head) {
    std::string_view line = head.substr(0, head.find("\r\n"));
    std::size_t first = line.find(' '), second = first == line.npos ? line.npos : line.find(' ', first + 1);
    if (second == line.npos || line.find(' ', second + 1) != line.npos) return false;
    return line.substr(second + 1).starts_with("HTTP/") &&
           !line.substr(first + 1, second - first - 1).starts_with("http://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const egress::InjectRule rule =
        *egress::InjectRule::create("api.test", "SECRET-VALUE", "X-Key", "https", std::nullopt);
    std::string_view head(reinterpret_cast<const char*>(data), size);
    auto r = egress::parse_and_rewrite_request(head, rule);
    if (never_forwarded(head) && (r || r.error() != egress::Refusal::Forbidden)) std::abort();
    if (!r) return 0;
    const std::string& out = r->head;
    const std::string tail = "X-Key: SECRET-VALUE\r\nConnection: close\r\n\r\n";
    if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) std::abort();
    if (out.find("\r\n\r\n") != out.size() - 4) std::abort();
    if (out.find('\0') != std::string::npos) std::abort();
    if (!token(r->method) || !out.starts_with(r->method + " " + r->path + " HTTP/1.1\r\n")) std::abort();
    if (r->path.find(' ') != std::string::npos || control_but_tab(r->path) || r->path.find('\t') != std::string::npos)
        std::abort();
    // Every line after the request line, up to the blank one, is "name: value".
    for (std::size_t at = out.find("\r\n") + 2; at < out.size() - 2;) {
        std::size_t end = out.find("\r\n", at);
        std::size_t colon = out.find(':', at);
        if (colon > end || !token(std::string_view(out).substr(at, colon - at))) std::abort();
        if (control_but_tab(std::string_view(out).substr(colon + 1, end - colon - 1))) std::abort();
        at = end + 2;
    }
    if (out.find("SECRET-VALUE") != out.size() - tail.size() + 7) std::abort();
    if (r->path.empty() || r->path[0] != '/') std::abort();
    std::string line = egress::record_line(*r, head);
    if (line.find("SECRET-VALUE") != std::string::npos && head.find("SECRET-VALUE") == std::string_view::npos)
        std::abort();
    if (line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    egress::RecordLineWriter writer(*r, head);
    std::string joined;
    for (std::size_t piece = 1 + size % 17; !writer.done();) {
        std::string next = writer.next(piece);
        if (next.empty() || next.size() >= piece + egress::RecordLineWriter::kLongestEscape) std::abort();
        joined += next;
    }
    if (joined != line) std::abort();
    return 0;
}
