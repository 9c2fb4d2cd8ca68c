#include "forward_rewrite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "text.h"

namespace egress {
namespace {

using namespace std::string_literals;

InjectRule rule(std::string header = "Authorization") {
    auto r = InjectRule::create("Api.Test", "SECRET", std::move(header), "https", std::nullopt);
    EXPECT_TRUE(r);
    return *r;
}

TEST(InjectRule, ChecksInOrder) {
    struct Case {
        std::string host, secret, scheme, error;
    };
    for (const auto& c : std::vector<Case>{{"", "", "ftp", "InjectRule.host is required"},
                                           {"h", "", "ftp", "InjectRule.secret is required (fail-closed)"},
                                           {"h", "s", "Https", R"(InjectRule.scheme must be https|http, got "Https")"},
                                           {"h", "s", "", R"(InjectRule.scheme must be https|http, got "")"}}) {
        auto r = InjectRule::create(c.host, c.secret, "", c.scheme, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    auto http = InjectRule::create(" H ", "s", "", "http", std::nullopt);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->host, " H ");
    EXPECT_EQ(http->effective_port(), 80);
    EXPECT_EQ(rule().effective_port(), 443);
    EXPECT_EQ(InjectRule::create("h", "s", "", "https", 8443)->effective_port(), 8443);
}

TEST(Rewrite, Heads) {
    const std::string tail = "Authorization: SECRET\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string in, out;
        std::uint64_t length;
        bool chunked;
    };
    const std::vector<Case> cases = {
        {"GET http://API.TEST/api/x?y=1 HTTP/1.1\r\nHost: x\r\nAuthorization: mine\r\nX-Trace:abc\r\n\r\n",
         "GET /api/x?y=1 HTTP/1.1\r\nHost: Api.Test\r\nX-Trace: abc\r\n" + tail, 0, false},
        {"GET http://api.test HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nHost: Api.Test\r\n" + tail, 0, false},
        {"post http://api.test:8080/ HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 7\r\n\r\n",
         "post / HTTP/1.1\r\nHost: Api.Test\r\nContent-Length: 7\r\n" + tail, 7, false},
        {"GET http://[api.test]:1/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "GET / HTTP/1.1\r\nHost: Api.Test\r\n" + tail, 0,
         false},
        {"GET http://api.test/ HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: Api.Test\r\n" + tail, 0, true},
        // Every character a field name may hold; white space around it is not part of it.
        {"GET http://api.test/ HTTP/1.1\r\n \t!#$%&'*+-.^_`|~09azAZ\t : v\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: Api.Test\r\n!#$%&'*+-.^_`|~09azAZ: v\r\n" + tail, 0, false},
        // A head cut short by the client is still rewritten from what arrived.
        {"GET http://api.test/a HTTP/1.1\r\nX-A: 1", "GET /a HTTP/1.1\r\nHost: Api.Test\r\nX-A: 1\r\n" + tail, 0, false},
        // A tab may stand inside a value; a line that is dropped is not looked into.
        {"GET http://api.test/ HTTP/1.1\r\nX-A: a\tb\r\nConnection: x\x01y\r\nAuthorization: \x1b\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: Api.Test\r\nX-A: a\tb\r\n" + tail, 0, false},
        {"M-SEARCH!#$%&'*+.^_`|~ http://api.test/ HTTP/1.1\r\n\r\n",
         "M-SEARCH!#$%&'*+.^_`|~ / HTTP/1.1\r\nHost: Api.Test\r\n" + tail, 0, false},
        // Non-ASCII in the target goes upstream as UTF-8, bytes that are not UTF-8 as U+FFFD.
        {"GET http://api.test/caf\xC3\xA9?\xFF HTTP/1.1\r\n\r\n",
         "GET /caf\xC3\xA9?\xEF\xBF\xBD HTTP/1.1\r\nHost: Api.Test\r\n" + tail, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parse_and_rewrite_request(c.in, rule());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->head, c.out);
        EXPECT_EQ(r->content_length, c.length);
        EXPECT_EQ(r->chunked, c.chunked);
    }
}

TEST(Rewrite, EmptyHeaderNameStillInjects) {
    // A client line with an empty name is that header's copy: dropped, not refused.
    for (std::string extra : {"", ": mine\r\n", " \t: mine\r\n"}) {
        auto r = parse_and_rewrite_request("GET http://api.test/ HTTP/1.1\r\n" + extra + "X-A: 1\r\n\r\n", rule(""));
        ASSERT_TRUE(r) << extra;
        EXPECT_EQ(r->head, "GET / HTTP/1.1\r\nHost: Api.Test\r\nX-A: 1\r\n: SECRET\r\nConnection: close\r\n\r\n");
    }
}

TEST(Rewrite, Refusals) {
    struct Case {
        std::string in;
        Refusal refusal;
    };
    const std::vector<Case> cases = {
        {"GET http://api.test/ HTTP/1.1 x\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ FTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"GET https://api.test/ HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET /x HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET http://api.test:/ HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET http://user@api.test/ HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET http://[api.test/ HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET http://[]/ HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET http:// HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET http://other.test/ HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET http://api.test/ HTTP/1.1\r\nContent-Length: abc\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nContent-Length:\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nNoColon\r\n\r\n", Refusal::BadRequest},
        // Lone line breaks would smuggle header lines of the client's own upstream.
        {"GET http://api.test/ HTTP/1.1\r\nX-A: 1\nAuthorization: mine\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/x\nX-B:1 HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        // A NUL ends a name or value early for some upstreams: "Transfer-Encoding\0" beside Content-Length.
        {"GET http://api.test/ HTTP/1.1\r\nTransfer-Encoding\0: chunked\r\nContent-Length: 1\r\n\r\n"s, Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nX-A: 1\0\r\n\r\n"s, Refusal::BadRequest},
        {"GET http://api.test/a\0b HTTP/1.1\r\n\r\n"s, Refusal::BadRequest},
        // A field name is a token: an upstream that skips or folds other bytes would read
        // these as Transfer-Encoding beside the injected credential.
        {"GET http://api.test/ HTTP/1.1\r\nTransfer-Encoding\x01: chunked\r\nContent-Length: 1\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nTransfer Encoding: chunked\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nX-A\x7f: 1\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nX-A(b): 1\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nX-\xC3\xA9: 1\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nX-\xFF: 1\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\n: no name\r\n\r\n", Refusal::BadRequest},
        // A method is a token too; it goes upstream as sent.
        {"G\x01T http://api.test/ HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"GET\t/admin http://api.test/ HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {" http://api.test/ HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"GET\x7f http://api.test/ HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"G(T) http://api.test/ HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"G\xC3\xA9T http://api.test/ HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        // The target goes upstream as sent, so it holds no control byte at all: a tab splits
        // it for many upstreams, and others skip or cut at the rest.
        {"GET http://api.test/a\x01" "b HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/a\tb HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/a\x0b HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/\x1b[31m HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/a\x7f HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"GET http://[api.test]\x01:1/ HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/a b HTTP/1.1\r\n\r\n", Refusal::BadRequest},
        // A target that is never forwarded is refused as such, whatever bytes the head holds.
        {"GET /a\x01" "b HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET /a\tb HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET /a\rb HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET /a\0b HTTP/1.1\r\n\r\n"s, Refusal::Forbidden},
        {"GET /\x7f HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET https://api.test/\t HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET https://api.test/a\x01" "b HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET http://other.test/a\x01" "b HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET http://api\x1f.test/ HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET http://api.test\t/ HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"G\x01T /a HTTP/1.1\r\n\r\n", Refusal::Forbidden},
        {"GET /a HTTP/1.1\r\nX-A: 1\nX-B: 2\r\nX-C: \x01\r\n\r\n", Refusal::Forbidden},
        // A value holds no control byte but a tab, wherever it stands.
        {"GET http://api.test/ HTTP/1.1\r\nX-A: a\x01" "b\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nX-A: \x1b[31m\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nX-A: a\x7f\r\n\r\n", Refusal::BadRequest},
        {"GET http://api.test/ HTTP/1.1\r\nX-A: a\x1f\tb\r\n\r\n", Refusal::BadRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parse_and_rewrite_request(c.in, rule());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.refusal);
    }
}

TEST(RecordLine, ExactText) {
    ForwardedRequest req{"post", "/p?\"q\"", "head with SECRET", 0, false};
    const std::string tail = ",\"method\":\"post\",\"path\":\"/p?\\\"q\\\"\"}\n";
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string body, escaped;
    };
    const std::vector<Case> cases = {
        {"plain ASCII ~!", "plain ASCII ~!"},
        {"\"\\\b\t\n\f\r\x01\x1f\x7f\0"s, "\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\u0000"},
        // Well-formed UTF-8 of every length is kept as it is.
        {"\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        // One U+FFFD for each maximal ill-formed subpart.
        {"\xFF\xFF\xFF", fffd + fffd + fffd},
        {"a\xE2\x82" "b", "a" + fffd + "b"},         // cut short
        {"\xF0\x9F\x98", fffd},                      // cut short by the end
        {"\xC0\x80", fffd + fffd},                    // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},        // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"\x80\xBF", fffd + fffd},                    // lone continuation bytes
        {"\xE2\x82\xAC\x82\xF0\x9F\x98\x80\x0A", "\xE2\x82\xAC" + fffd + "\xF0\x9F\x98\x80\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        EXPECT_EQ(record_line(req, c.body),
                  "{\"body\":\"" + c.escaped + "\",\"body_bytes\":" + std::to_string(c.body.size()) + tail);
    }
}

// The escaper as first written, one character at a time, kept to check the fast one.
std::string plain_record_body(std::string_view body) {
    std::string text = utf8_replacing_bad_subparts(body), out;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

TEST(RecordLine, SameAsCharacterByCharacterEscapingWholeOrInPieces) {
    // Bytes that each take another path, mixed at every offset within and across 8-byte words,
    // so that sequences and escapes also start, end and get cut short at word edges.
    const std::string alphabet = "aZ~\x7f\"\\\0\x01\x1f\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xC0\xED\xA0"s;
    ForwardedRequest req{"GET", "/", "", 0, false};
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string body(random() % 40, 'a');
        for (char& c : body)
            if (random() % 3 == 0) c = alphabet[random() % alphabet.size()];
        const std::string expected = "{\"body\":\"" + plain_record_body(body) + "\",\"body_bytes\":" +
                                     std::to_string(body.size()) + ",\"method\":\"GET\",\"path\":\"/\"}\n";
        ASSERT_EQ(record_line(req, body), expected) << testing::PrintToString(body);

        // In small pieces, the same text, and no piece held much beyond its size.
        const std::size_t size = 1 + round % 13;
        RecordLineWriter writer(req, body);
        std::string joined;
        while (!writer.done()) {
            std::string piece = writer.next(size);
            ASSERT_FALSE(piece.empty());
            ASSERT_LT(piece.size(), size + RecordLineWriter::kLongestEscape);
            joined += piece;
        }
        EXPECT_EQ(writer.next(size), "");
        ASSERT_EQ(joined, expected) << testing::PrintToString(body);
    }
}

}  // namespace
}  // namespace egress
