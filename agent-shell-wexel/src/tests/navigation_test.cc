#include "navigation.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(HostOrigin, SerialisesTheHostUrl) {
  struct Case { const char* url; const char* origin; };
  const Case cases[] = {
      {"http://127.0.0.1:4123/", "http://127.0.0.1:4123"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},       // the scheme's default port is dropped
      {"HTTP://LOCALHOST:4000/x?y#z", "http://localhost:4000"},
      {"http://[::1]:4000/", "http://[::1]:4000"},
      {"https://127.0.0.1:443/", "https://127.0.0.1"},
      {"about:blank", "null"},
      {"data:text/html,hi", "null"},
      {"file:///etc/passwd", "null"},
  };
  for (const auto& c : cases) {
    auto origin = origin_of(c.url);
    ASSERT_TRUE(origin) << c.url;
    EXPECT_EQ(*origin, c.origin) << c.url;
  }
  EXPECT_FALSE(origin_of("not a url"));
}

TEST(NavigationGuard, AdmitsOnlyTheHostOrigin) {
  NavigationGuard guard(*origin_of("http://127.0.0.1:4123/"));
  struct Case { const char* target; bool allowed; };
  const Case cases[] = {
      {"http://127.0.0.1:4123/", true},
      {"http://127.0.0.1:4123/chat/1?x=2#top", true},     // another path of the host origin
      {"http://127.0.0.1:4124/", false},                  // another port
      {"https://127.0.0.1:4123/", false},                 // another scheme, same address and port
      {"http://localhost:4123/", false},                  // another host name for the same address
      {"http://example.com/", false},
      {"http://127.0.0.1:4123@evil.example/", false},     // user info, not the host
      {"ws://127.0.0.1:4123/", false},
      {"about:srcdoc", true},                             // an inline frame of the host's page
      {"about:blank", true},                              // an empty frame of the host's page
      {"about:blank#x", false},                           // other opaque origins never pass
      {"about:config", false},
      {"blob:http://127.0.0.1:4123/5f0c", false},         // blob: is opaque to the shell
      {"data:text/html,<p>x</p>", false},
      {"file:///tmp/x.html", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(guard.allows(c.target), c.allowed) << c.target;
}

TEST(NavigationGuard, AnOpaqueHostOriginAdmitsNothing) {
  NavigationGuard guard("null");
  EXPECT_FALSE(guard.allows("about:blank"));
  EXPECT_FALSE(guard.allows("about:srcdoc"));
  EXPECT_FALSE(guard.allows("data:text/html,x"));
}

}  // namespace
}  // namespace shell
