/*
 * Tests the head parsers and reply builders. parse_request_line turns a request line into a method
 * and an optional Authority, and find_head_end locates the blank line that ends a head.
 * parse_control_head and parse_allow_body read a request to the control endpoint, and parse_bind
 * reads the listen address. A malformed line gives no result at all. A well-formed line whose
 * target cannot be used keeps its method with an empty authority. The Text cases pin lossy UTF-8
 * decoding and the exact bytes of status and JSON replies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy_parse.h"
#include "text.h"

namespace egress {
namespace {

TEST(RequestLine, Table) {
    struct Case {
        std::string head;
        std::optional<RequestLine> expected;
    };
    auto line = [](std::string method, std::optional<Authority> a) { return RequestLine{std::move(method), std::move(a)}; };
    // The method is upper-cased and the host lower-cased, and the port may carry one "+". Any
    // version starting with upper-case "HTTP/" passes. Parts must be separated by exactly one
    // space, with nothing after the version. Unlike allow entries, brackets stay part of the host
    // here. Port 65535 is the largest accepted, while 0 and 99999 give no authority. A host that
    // is not UTF-8 refuses the whole line.
    const std::vector<Case> cases = {
        {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", line("CONNECT", Authority{"example.com", 443})},
        {"connect Example.COM:+443 HTTP/2\r\n", line("CONNECT", Authority{"example.com", 443})},
        {"CONNECT [::1]:443 HTTP/9.9", line("CONNECT", Authority{"[::1]", 443})},
        {"CONNECT ::1:443 HTTP/1.1\n", line("CONNECT", Authority{"::1", 443})},
        {"CONNECT example.com HTTP/1.1\r\n", line("CONNECT", std::nullopt)},
        {"CONNECT example.com:0 HTTP/1.1\r\n", line("CONNECT", std::nullopt)},
        {"CONNECT :443 HTTP/1.1\r\n", line("CONNECT", std::nullopt)},
        {"CONNECT example.com:99999 HTTP/1.1\r\n", line("CONNECT", std::nullopt)},
        {"CONNECT example.com:65535 HTTP/1.1\r\n", line("CONNECT", Authority{"example.com", 65535})},
        {"CONNECT example.com:+ HTTP/1.1\r\n", line("CONNECT", std::nullopt)},
        // A host with a control byte would carry the client's own bytes into the 403 status line.
        {"CONNECT evil\rx-injected:1:443 HTTP/1.1\r\n", line("CONNECT", std::nullopt)},
        {std::string("CONNECT a\0b:443 HTTP/1.1\r\n", 26), line("CONNECT", std::nullopt)},
        // A tab is fine in a reason phrase, so such a host is only refused by the allow list.
        {"CONNECT a\tb:443 HTTP/1.1\r\n", line("CONNECT", Authority{"a\tb", 443})},
        {"CONNECT a\x01b:443 HTTP/1.1\r\n", line("CONNECT", std::nullopt)},
        {"CONNECT a\x1f:443 HTTP/1.1\r\n", line("CONNECT", std::nullopt)},
        {"CONNECT a\x7f:443 HTTP/1.1\r\n", line("CONNECT", std::nullopt)},
        {"CONNECT \xC3\xA9.test:443 HTTP/1.1\r\n", line("CONNECT", Authority{"\xC3\xA9.test", 443})},
        {"GET http://a.test/x HTTP/1.1\r\n", line("GET", std::nullopt)},
        {"GET http://a.test:80/x HTTP/1.1\r\n", line("GET", std::nullopt)},  // port part is "80/x"
        {"CONNECT a:1 http/1.1\r\n", std::nullopt},
        {"CONNECT  a:1 HTTP/1.1\r\n", std::nullopt},
        {"CONNECT a:1 HTTP/1.1 \r\n", std::nullopt},
        {"CONNECT a:1\r\n", std::nullopt},
        {"CONNECT \xC3(:1 HTTP/1.1\r\n", std::nullopt},
        {"", std::nullopt},
        {"\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(parse_request_line(c.head), c.expected);
    }
}

// The result is the offset just past "\r\n\r\n". A terminator that began before `from` but ends
// after it still counts, while one that ended before `from` does not. So for eight bytes of CRLF
// pairs read from offset 5, the terminator starting at 2 gives 6.
TEST(HeadEnd, FindsTerminatorAcrossReads) {
    EXPECT_EQ(find_head_end("ab\r\n\r\ncd"), 6u);
    EXPECT_EQ(find_head_end("ab\r\n\r\ncd", 5), 6u);  // terminator began before `from`
    EXPECT_EQ(find_head_end("ab\r\n\r", 0), std::string_view::npos);
    EXPECT_EQ(find_head_end("\r\n\r\n\r\n\r\n", 5), 6u);
}

// Header names are lower-cased and both names and values lose surrounding white space. A line
// without a colon is skipped, and the last Content-Length wins, "+12" included. A name byte that
// is not UTF-8 becomes U+FFFD, and nothing after the blank line is read. The request line needs no
// version.
TEST(ControlHead, ParsesHeadersLikeTheEndpointNeeds) {
    auto req = parse_control_head(
        "POST /allow\r\n  AUTHORIZATION : Bearer  x  \r\nno colon line\r\nContent-Length: 5\r\n"
        "content-length: +12\r\nX\xFF: v\r\n\r\nIgnored: after blank\r\n");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->path, "/allow");
    EXPECT_EQ(req->headers.at("authorization"), "Bearer  x");
    EXPECT_EQ(req->content_length, 12u);
    EXPECT_EQ(req->headers.at("x\xEF\xBF\xBD"), "v");
    EXPECT_FALSE(req->headers.contains("ignored"));

    // A later unusable value sets content_length to 0 instead of keeping the earlier 9.
    // 18446744073709551616 is one past the 64-bit maximum.
    for (const char* length : {"abc", "", "-1", "18446744073709551616"}) {
        auto r = parse_control_head(std::string("POST /allow HTTP/1.1\r\ncontent-length: 9\r\ncontent-length: ") +
                                    length + "\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->content_length, 0u) << length;
    }
    // Two spaces leave an empty path rather than failing, while a line with no space at all fails.
    auto empty_path = parse_control_head("POST  /allow HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(empty_path);
    EXPECT_EQ(empty_path->path, "");
    EXPECT_FALSE(parse_control_head("POST\r\n\r\n"));
    EXPECT_FALSE(parse_control_head(""));
}

// Only a top-level object whose exact key "host" holds a string counts, with JSON escapes decoded
// and white space allowed around it. A leading byte-order mark, trailing data of any kind, a
// non-string value and string bytes that are not UTF-8 are all refused.
TEST(ControlBody, OnlyAStringHostCounts) {
    EXPECT_EQ(parse_allow_body(R"( {"host": "a.test", "x": 1} )"), "a.test");
    EXPECT_EQ(parse_allow_body(R"({"host": "a\u0041"})"), "aA");
    using namespace std::string_literals;
    for (const std::string& body : {R"(["host"])"s, R"("a.test")"s, R"({"host": 1})"s, R"({"Host": "a"})"s, "{"s, ""s,
                                    R"({"host": "a"} {})"s, "{\"host\": \"\xFF\"}"s,
                                    "\xEF\xBB\xBF{\"host\": \"a\"}"s, "{\"host\": \"a\"}\0"s, "{\"host\": \"a\"}\0junk"s})
        EXPECT_FALSE(parse_allow_body(body)) << body;
}

// Host is everything before the last colon, kept as written, spaces and brackets included. Unlike
// allow entries, port 0 and a "+" sign are accepted. A failure quotes the whole text in its
// message.
TEST(Bind, SplitsAtLastColon) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    for (auto [text, host, port] : std::vector<Case>{{"127.0.0.1:8899", "127.0.0.1", 8899},
                                                       {"::1:8899", "::1", 8899},
                                                       {"[::1]:0", "[::1]", 0},
                                                       {" Name :+01", " Name ", 1}}) {
        auto b = parse_bind(text);
        ASSERT_TRUE(b) << text;
        EXPECT_EQ(b->host, host);
        EXPECT_EQ(b->port, port);
    }
    for (const char* text : {"8899", ":8899", "h:", "h:65536", "h:x", "h:-1"}) {
        auto b = parse_bind(text);
        ASSERT_FALSE(b) << text;
        EXPECT_EQ(b.error(), "--bind must be host:port, got " + quoted(text));
    }
}

// A truncated sequence is one maximal subpart and gets a single replacement. The surrogate and
// overlong encodings here get one replacement per byte.
TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
    EXPECT_EQ(utf8_replacing_bad_subparts("a\xFF\xFF" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_replacing_bad_subparts("\xE2\x82"), "\xEF\xBF\xBD");          // truncated sequence: one replacement
    EXPECT_EQ(utf8_replacing_bad_subparts("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_replacing_bad_subparts("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_replacing_bad_subparts("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

// content-length counts bytes, not characters. The JSON body is 11 bytes because its one non-ASCII
// character takes two.
TEST(Text, StatusReplies) {
    EXPECT_EQ(status_reply(403, "Forbidden; egress denied for a:1"),
              "HTTP/1.1 403 Forbidden; egress denied for a:1\r\ncontent-length: 0\r\n\r\n");
    EXPECT_EQ(json_reply("{\"a\": \"\xC3\xA9\"}"),
              "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 11\r\n\r\n{\"a\": \"\xC3\xA9\"}");
}

}  // namespace
}  // namespace egress
