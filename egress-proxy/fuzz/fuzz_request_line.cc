// Request-line parsing of proxy heads: must never crash, and what it accepts must be
// consistent with its own rules; an authority's host never holds a control byte but a tab.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view head(reinterpret_cast<const char*>(data), size);
    auto line = egress::parse_request_line(head);
    if (line && line->authority) {
        if (line->authority->port == 0 || line->authority->host.empty()) std::abort();
        for (char c : line->authority->host)
            if ((c >= 'A' && c <= 'Z') || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
                std::abort();
    }
    (void)egress::find_head_end(head, size / 2);
    return 0;
}
