#pragma once
// The allow list: which host-and-port pairs a CONNECT tunnel may reach.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "result.h"

namespace egress {

struct AllowEntry {
    /// ASCII lower case; only letters, digits, '-', '.', ':' and '_'.
    std::string host;
    /// The one port the entry names, or 443 and 80 when it names none.
    std::vector<std::uint16_t> ports;

    bool allows(std::string_view host, std::uint16_t port) const;
    bool operator==(const AllowEntry&) const = default;
};

/// Parses one entry text ("host" or "host:port", optionally "[host]").
Result<AllowEntry> parse_allow_entry(std::string_view text);

class AllowList {
public:
    /// The list of the operator's entries, in order; at least one is required.
    static Result<AllowList> create(const std::vector<std::string>& texts);

    /// Adds an entry at run time; an equal entry already added changes nothing.
    Result<AllowEntry> add(std::string_view text);

    bool allows(std::string_view host, std::uint16_t port) const;

    std::size_t added_count() const { return added_.size(); }

private:
    struct EntryHash {
        std::size_t operator()(const AllowEntry& e) const;
    };

    std::vector<AllowEntry> entries_;
    std::unordered_set<AllowEntry, EntryHash> added_;
};

}  // namespace egress
