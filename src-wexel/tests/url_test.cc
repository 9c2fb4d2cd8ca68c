#include "url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace appctx {
namespace {

struct UrlCase {
  const char* input;
  const char* href;    // nullptr: the input is not a valid absolute URL
  const char* origin;
};

// Expected values as a WHATWG-conforming parser gives them.
const UrlCase kCases[] = {
    {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
    {"HTTP://127.0.0.1:80/a/../b/./c?q=1#f", "http://127.0.0.1/b/c?q=1#f", "http://127.0.0.1"},
    {"http://0x7f.0.0.1:3000/", "http://127.0.0.1:3000/", "http://127.0.0.1:3000"},
    {"http://2130706433/", "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://127.1/", "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://127.0.0.1./", "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://%30x7f.1/", "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://LOCALHOST:5173", "http://localhost:5173/", "http://localhost:5173"},
    {"https://127.0.0.1:443/x", "https://127.0.0.1/x", "https://127.0.0.1"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "http://[::1]"},
    {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]"},
    {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "http://[1::2:0:0:3:0]"},
    {"http://user:pa ss@Example.COM:0081/p a%2fth?a b'#c d`",
     "http://user:pa%20ss@example.com:81/p%20a%2fth?a%20b%27#c%20d%60", "http://example.com:81"},
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b", "http://example.com"},
    {"  http://example.com/\t\n ", "http://example.com/", "http://example.com"},
    {"wexel://localhost/index.html", "wexel://localhost/index.html", "null"},
    {"blob:http://127.0.0.1:9/uuid", "blob:http://127.0.0.1:9/uuid", "http://127.0.0.1:9"},
    {"http://h/%2e%2E/a/.%2e/b", "http://h/b", "http://h"},
    {"file://localhost/tmp", "file:///tmp", "null"},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://0x100000000/", nullptr, nullptr},
    {"http://h:65536/", nullptr, nullptr},
    {"http://", nullptr, nullptr},
    {"http://exa mple.com/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"noscheme", nullptr, nullptr},
};

TEST(Url, ParsesAndSerialisesLikeTheStandard) {
  for (const UrlCase& c : kCases) {
    auto url = Url::parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(url) << c.input;
      continue;
    }
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

TEST(Url, ExposesComponents) {
  auto url = Url::parse("http://127.0.0.1:3000/chat?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 3000);
  EXPECT_EQ(url->path, "/chat");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");
  auto plain = Url::parse("https://example.com");
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
}

TEST(Url, RejectsHostsThatNeedIdna) {
  // Such hosts would have to be converted to their ASCII form first; refusing them keeps every
  // host we compare identical to what a browser would compare.
  EXPECT_FALSE(Url::parse("http://m\xc3\xbcnchen.de/"));
}

// Inputs checked against Node's URL implementation (skipped when node is not installed).
const char* kCrossCheckInputs[] = {
    "http://127.0.0.1:8080/", "HTTP://127.0.0.1:80/a/../b/./c?q=1#f", "http://0x7f.0.0.1:3000/",
    "http://2130706433/", "http://127.1/", "http://0127.0.0.1/", "http://127.0.0.1./",
    "http://LOCALHOST:5173", "https://127.0.0.1:443/x", "http://[::1]:8080/",
    "http://[0:0:0:0:0:0:0:1]/", "http://[::ffff:127.0.0.1]/", "http://[1:0:0:2::3:0]/",
    "http://[::]/", "http://[1::]/", "http://[1:2:3:4:5:6:7::]/",
    "http://user:pa ss@Example.COM:0081/p a%2fth?a b'#c d`", "http:example.com/x",
    "http:\\\\example.com\\a\\b", "  http://example.com/\t\n ", "wexel://localhost/index.html",
    "wexel://localhost", "wexel://LocalHost/a/../b", "mailto:someone@example.com",
    "data:text/html,<p>hi</p>", "file:///etc/passwd", "file://localhost/tmp", "ws://h:80/",
    "wss://h:443/", "ftp://h:21/", "http://h/%2e%2E/a/.%2e/b", "http://h/a/b/..", "http://h/a/.",
    "blob:http://127.0.0.1:9/uuid", "foo://", "foo:/a/../b", "http://256.0.0.1/",
    "http://1.2.3.4.5/", "http://0x100000000/", "http://h:65536/", "http://h:8a/", "http://",
    "http:///x", "://x", "1http://x/", "http://exa mple.com/", "http://ex%41mple.com/",
    "http://[::1/", "http://[1:2:3:4:5:6:7:8:9]/", "http://a@/", "http://h/?q=\"<x>\"",
    "http://h/a?b#c#d", "noscheme", "http://h:/p", "javascript:alert(1)", "http://%30x7f.1/",
    "http://1.2.3.09/", "http://h/{a}|b^", "foo://h:99/x y", "http://a:b@h/", "http://:b@h/",
    "http://a:@h/", "HtTpS://H.example/", "http://h/%zz", "http://h./", "http://09.1/"};

TEST(Url, AgreesWithNode) {
  if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  nlohmann::json inputs = nlohmann::json::array();
  for (const char* s : kCrossCheckInputs) inputs.push_back(s);
  char dir[] = "/tmp/wexel-url-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string script = std::string(dir) + "/check.js";
  {
    std::ofstream js(script);
    js << "const inputs = " << inputs.dump() << ";\n"
       << "console.log(JSON.stringify(inputs.map(s => { try { const u = new URL(s); "
          "return [u.href, u.origin]; } catch (e) { return null; } })));\n";
  }
  FILE* pipe = popen(("/usr/bin/node " + script).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0);
  std::remove(script.c_str());
  rmdir(dir);

  auto expected = nlohmann::json::parse(output);
  ASSERT_EQ(expected.size(), std::size(kCrossCheckInputs));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto url = Url::parse(kCrossCheckInputs[i]);
    if (expected[i].is_null()) {
      EXPECT_FALSE(url) << kCrossCheckInputs[i] << " parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << kCrossCheckInputs[i];
    EXPECT_EQ(url->href(), expected[i][0].get<std::string>()) << kCrossCheckInputs[i];
    EXPECT_EQ(url->origin(), expected[i][1].get<std::string>()) << kCrossCheckInputs[i];
  }
}

struct PatternCase {
  const char* pattern;
  const char* url;
  bool match;
};

TEST(UrlPattern, MatchesWholeComponents) {
  const PatternCase cases[] = {
      {"http://127.0.0.1:*", "http://127.0.0.1:5173/", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:1/deep/path?q=1#h", true},
      {"http://127.0.0.1:*", "http://127.0.0.1/", true},  // default port
      {"http://127.0.0.1:*", "http://0x7f.0.0.1:8080/", true},  // same host, other spelling
      {"http://127.0.0.1:*", "http://user:pw@127.0.0.1:8080/", true},
      {"http://127.0.0.1:*", "https://127.0.0.1:5173/", false},
      {"http://127.0.0.1:*", "http://localhost:5173/", false},
      {"http://127.0.0.1:*", "http://127.0.0.2:5173/", false},
      {"http://127.0.0.1:*", "http://[::1]:5173/", false},
      {"http://127.0.0.1:*", "http://127.0.0.1.evil.example:5173/", false},
      {"http://127.0.0.1:*", "ws://127.0.0.1:5173/", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/x", false},
      {"http://127.0.0.1", "http://127.0.0.1:80/", true},
      {"http://127.0.0.1", "http://127.0.0.1:81/", false},
      {"http://127.0.0.1:*/app", "http://127.0.0.1:81/app", true},
      {"http://127.0.0.1:*/app", "http://127.0.0.1:81/other", false},
      {"http://*:*", "http://example.com:81/", true},
  };
  for (const PatternCase& c : cases) {
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(pattern->matches(*url), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, RejectsUnsupportedPatterns) {
  for (const char* p : {"127.0.0.1:*", "http://", "http://127.0.0.*:*", "http://h:8*",
                        "http://h:99999", "http://h:99999999999999999999999", "http://h/a*"})
    EXPECT_FALSE(UrlPattern::parse(p)) << p;
}

}  // namespace
}  // namespace appctx
