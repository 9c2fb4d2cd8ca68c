/*
 * Parses allow-list entry texts into a lower-cased host and its ports, and answers whether a host
 * and port may be reached. create keeps the operator's entries in order and refuses an empty list
 * or any bad entry; add parses one more entry at run time into a hash set, so an equal entry is
 * stored once. allows lowers the host once, then checks the fixed entries before the added ones.
 * The set's hash mixes in a key drawn once per process.
 */
#include "allow.h"

#include <algorithm>
#include <functional>
#include <random>

#include "text.h"

namespace egress {
namespace {

std::string malformed(std::string_view text) {
    return "invalid allow entry " + quoted(text) + ": expected host or host:port";
}

std::string out_of_range(std::string_view text) {
    return "invalid allow entry " + quoted(text) + ": port out of range";
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
}

// A per-process random key, so that the order of the added set cannot be predicted
// from outside.
std::size_t process_hash_key() {
    static const std::size_t key = [] {
        std::random_device rd;
        // Two draws fill the upper and lower halves of the key, which is made on first use and
        // kept for the life of the process.
        return (static_cast<std::size_t>(rd()) << 32) ^ rd();
    }();
    return key;
}

}  // namespace

bool AllowEntry::allows(std::string_view requested, std::uint16_t port) const {
    // The stored host is already lower case, so the match ignores case; the port must be one of
    // the entry's ports.
    return ascii_lower(requested) == host && std::find(ports.begin(), ports.end(), port) != ports.end();
}

Result<AllowEntry> parse_allow_entry(std::string_view text) {
    std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return fail(malformed(text));

    std::string_view host_part = trimmed;
    std::vector<std::uint16_t> ports{443, 80};
    // The last colon splits off the port: "example.com:8443" gives host "example.com" and only
    // port 8443; with no colon the ports stay 443 and 80.
    if (std::size_t colon = trimmed.rfind(':'); colon != std::string_view::npos) {
        host_part = trimmed.substr(0, colon);
        std::string_view port_part = trimmed.substr(colon + 1);
        if (host_part.starts_with('[') || port_part.empty() ||
            !std::all_of(port_part.begin(), port_part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fail(malformed(text));
        std::uint64_t port = 0;
        // Checking after each digit stops overflow on a long digit run: "70000" fails at its fifth
        // digit, while "0443" gives 443.
        for (char c : port_part) {
            port = port * 10 + static_cast<unsigned>(c - '0');
            if (port > 65535) return fail(out_of_range(text));
        }
        // "0" or "000" parses cleanly but reaches here as port 0 and is refused.
        if (port == 0) return fail(out_of_range(text));
        ports = {static_cast<std::uint16_t>(port)};
    }
    if (host_part.empty()) return fail(malformed(text));

    std::string host = ascii_lower(host_part);
    // Brackets are stripped after lowering; "[]" leaves an empty host and is refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.empty()) return fail(malformed(text));
    }
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return fail(malformed(text));
    return AllowEntry{std::move(host), std::move(ports)};
}

Result<AllowList> AllowList::create(const std::vector<std::string>& texts) {
    if (texts.empty())
        return fail(std::string(
            "allow-list is empty: an egress proxy with no entries is either a mistake or should not be run at all"));
    AllowList list;
    for (const std::string& text : texts) {
        auto entry = parse_allow_entry(text);
        if (!entry) return fail(entry.error());
        list.entries_.push_back(std::move(*entry));
    }
    return list;
}

Result<AllowEntry> AllowList::add(std::string_view text) {
    auto entry = parse_allow_entry(text);
    // A failed parse adds nothing and returns its error; inserting an equal entry leaves the set
    // as it was.
    if (entry) added_.insert(*entry);
    return entry;
}

bool AllowList::allows(std::string_view host, std::uint16_t port) const {
    std::string lowered = ascii_lower(host);
    auto hit = [&](const AllowEntry& e) { return e.allows(lowered, port); };
    return std::any_of(entries_.begin(), entries_.end(), hit) || std::any_of(added_.begin(), added_.end(), hit);
}

std::size_t AllowList::EntryHash::operator()(const AllowEntry& e) const {
    std::size_t h = std::hash<std::string>{}(e.host) ^ process_hash_key();
    // Ports are folded in one at a time, so their order changes the hash, matching the ordered
    // comparison of operator==.
    for (std::uint16_t p : e.ports) h = (h ^ p) * 0x100000001b3ULL;
    return h;
}

}  // namespace egress
