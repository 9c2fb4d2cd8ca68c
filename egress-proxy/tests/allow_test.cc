/*
 * Checks parse_allow_entry and AllowList against tables of entries as an operator would write
 * them. An accepted entry yields a lower-cased host and its ports, with 443 and 80 when no port is
 * given. A refused entry yields the fixed prefix "invalid allow entry ", the entry in quoted form
 * and a reason. The tests then require that AllowList::create needs at least one entry and reports
 * the first bad one. They also require that allows matches the host ignoring ASCII case and the
 * port exactly, and that add grows the list in place without counting repeats.
 */
#include "allow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace egress {
namespace {

// One table row. An empty host marks a row that must be refused, and error then holds everything
// after the prefix that the loop adds. For an accepted row, ports lists what the entry must yield,
// in that order.
struct EntryCase {
    std::string text;
    std::string host;  // empty when the entry is refused
    std::vector<std::uint16_t> ports;
    std::string error = {};
};

// These reasons follow the quoted entry. The range reason covers ports that are all digits but are
// 0 or above 65535, even a value too long for 64 bits.
const std::string kMalformed = ": expected host or host:port";
const std::string kRange = ": port out of range";

TEST(AllowEntry, ParsesAndRefusesEntries) {
    // The last colon splits host from port, so "::1:443" gives host "::1", but a bare "::1" reads
    // as host ":" with port 1. Brackets around a port-less name are dropped, yet "[::1]", "[]" and
    // any bracketed entry with a port are refused. A "+" sign, an inner space or a non-ASCII host
    // byte is malformed.
    const std::vector<EntryCase> cases = {
        {"example.com", "example.com", {443, 80}},
        {"Example.COM:8443", "example.com", {8443}},
        {"  example.com:443\t", "example.com", {443}},
        {"\xE2\x80\x83" "a.b\xC2\xA0", "a.b", {443, 80}},  // Unicode white space trimmed
        {"host:00080", "host", {80}},
        {"[localhost]", "localhost", {443, 80}},
        {"[LOCALHOST]", "localhost", {443, 80}},
        {"::1:443", "::1", {443}},
        {"::1", ":", {1}},
        {"a_b-c.d", "a_b-c.d", {443, 80}},
        {"", "", {}, R"("")" + kMalformed},
        {"   ", "", {}, R"("   ")" + kMalformed},
        {":443", "", {}, R"(":443")" + kMalformed},
        {"host:", "", {}, R"("host:")" + kMalformed},
        {"host:abc", "", {}, R"("host:abc")" + kMalformed},
        {"host:+80", "", {}, R"("host:+80")" + kMalformed},
        {"[::1]:443", "", {}, R"("[::1]:443")" + kMalformed},
        {"[::1]:0", "", {}, R"("[::1]:0")" + kMalformed},
        {"[::1]", "", {}, R"("[::1]")" + kMalformed},
        {"[]", "", {}, R"("[]")" + kMalformed},
        {"[x", "", {}, R"("[x")" + kMalformed},
        {"exa mple.com", "", {}, R"("exa mple.com")" + kMalformed},
        {"b\xC3\xBC" "cher.de", "", {}, "\"b\xC3\xBC" "cher.de\"" + kMalformed},
        {"host:0", "", {}, R"("host:0")" + kRange},
        {"host:65536", "", {}, R"("host:65536")" + kRange},
        {" host:99999999999999999999 ", "", {}, R"(" host:99999999999999999999 ")" + kRange},
        // Quoted form of what the operator wrote.
        {"a\"b\\c\td\re\nf", "", {}, R"("a\"b\\c\td\re\nf")" + kMalformed},
        {std::string("x\0y", 3), "", {}, R"("x\0y")" + kMalformed},
        {"x\x01y\x7F\xC2\x85z\xE2\x80\x8B", "", {}, R"("x\u{1}y\u{7f}\u{85}z\u{200b}")" + kMalformed},
        {"x\xFFy", "", {}, "\"x\xEF\xBF\xBDy\"" + kMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto entry = parse_allow_entry(c.text);
        // An empty expected host means the entry must fail with exactly this message.
        if (c.host.empty()) {
            ASSERT_FALSE(entry);
            EXPECT_EQ(entry.error(), "invalid allow entry " + c.error);
        } else {
            // Printing the error makes an unexpected refusal readable in the failure output.
            ASSERT_TRUE(entry) << entry.error();
            EXPECT_EQ(entry->host, c.host);
            EXPECT_EQ(entry->ports, c.ports);
        }
    }
}

TEST(AllowList, NeedsEntriesAndStopsAtFirstBadOne) {
    auto empty = AllowList::create({});
    ASSERT_FALSE(empty);
    // Only the length of the message for an empty list is pinned, not its wording.
    EXPECT_EQ(empty.error().size(), 100u);
    // "c:0" is bad as well, but only the first failing entry, "b:x", may be reported.
    auto bad = AllowList::create({"a", "b:x", "c:0"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), R"(invalid allow entry "b:x": expected host or host:port)");
}

TEST(AllowList, Lookups) {
    auto list = AllowList::create({"example.com", "api.test:8443", "::1:443"});
    ASSERT_TRUE(list);
    struct Lookup {
        const char* host;
        std::uint16_t port;
        bool allowed;
    };
    // Only ASCII case is forgiven. There is no subdomain match, no trailing dot, no brackets
    // around an address-like host, and a port-less entry opens only 443 and 80.
    for (auto [host, port, allowed] : std::vector<Lookup>{
             {"example.com", 443, true},
             {"EXAMPLE.com", 80, true},
             {"example.com", 8080, false},
             {"sub.example.com", 443, false},
             {"example.com.", 443, false},
             {"api.test", 8443, true},
             {"api.test", 443, false},
             {"::1", 443, true},
             {"[::1]", 443, false},
             {"93.184.216.34", 443, false},
         }) {
        EXPECT_EQ(list->allows(host, port), allowed) << host << ":" << port;
    }
}

// add returns the parsed entry. added_count counts only entries given to add, not those given to
// create. An entry equal to an earlier one after trimming and lower-casing is not counted again,
// while the same host with another port set counts separately. A refused add changes nothing.
TEST(AllowList, AddedEntriesAreSetLikeAndVisible) {
    auto list = AllowList::create({"a"});
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->allows("example.com", 80));
    ASSERT_TRUE(list->add("example.com"));
    ASSERT_TRUE(list->add("Example.com "));
    EXPECT_EQ(list->added_count(), 1u);
    auto second = list->add("example.com:443");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ports, std::vector<std::uint16_t>{443});
    EXPECT_EQ(list->added_count(), 2u);
    EXPECT_TRUE(list->allows("EXAMPLE.COM", 80));
    auto refused = list->add("bad entry");
    ASSERT_FALSE(refused);
    EXPECT_EQ(list->added_count(), 2u);
}

}  // namespace
}  // namespace egress
