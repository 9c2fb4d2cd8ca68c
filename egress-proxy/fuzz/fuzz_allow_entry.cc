// Allow-entry parsing: accepted entries keep their invariants, and parsing the host
// back with its port gives the same entry.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "allow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entry = egress::parse_allow_entry(text);
    if (!entry) {
        // Every rejection must carry this prefix. rfind with position 0 only checks the start of
        // the string.
        if (entry.error().rfind("invalid allow entry \"", 0) != 0) std::abort();
        return 0;
    }
    if (entry->host.empty() || entry->ports.empty()) std::abort();
    for (char c : entry->host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) std::abort();
    }
    for (std::uint16_t port : entry->ports) {
        if (port == 0) std::abort();
        // Parsing the accepted host again with each of its ports must succeed and give back the
        // same host.
        auto again = egress::parse_allow_entry(entry->host + ":" + std::to_string(port));
        if (!again || again->host != entry->host) std::abort();
    }
    // An allow list built from the same text must admit the parsed host on its first port.
    auto list = egress::AllowList::create({std::string(text)});
    if (!list || !list->allows(entry->host, entry->ports.front())) std::abort();
    return 0;
}
