#include "window/navigation.h"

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
  // Whether a navigation is admitted before it happens (any frame) and as the main frame's
  // committed page.
  struct Case { const char* target; bool in_any_frame; bool as_main_page; };
  const Case cases[] = {
      {"http://127.0.0.1:4123/", true, true},
      {"http://127.0.0.1:4123/chat/1?x=2#top", true, true},  // another path of the host origin
      {"http://127.0.0.1:4124/", false, false},              // another port
      {"https://127.0.0.1:4123/", false, false},             // another scheme, same address and port
      {"http://localhost:4123/", false, false},              // another host name for the same address
      {"http://example.com/", false, false},
      {"http://127.0.0.1:4123@evil.example/", false, false}, // user info, not the host
      {"ws://127.0.0.1:4123/", false, false},
      {"about:srcdoc", true, false},                         // an inline frame of the host's page
      {"about:blank", false, false},                         // frames keep their initial empty page
      {"about:blank#x", false, false},
      {"about:config", false, false},
      {"blob:http://127.0.0.1:4123/5f0c", false, false},     // blob: is opaque to the shell
      {"data:text/html,<p>x</p>", false, false},
      {"file:///tmp/x.html", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard.allows(c.target, wexel::NavigationScope::AnyFrame), c.in_any_frame) << c.target;
    EXPECT_EQ(guard.allows(c.target, wexel::NavigationScope::MainFrame), c.as_main_page) << c.target;
  }
}

TEST(NavigationGuard, AnOpaqueHostOriginAdmitsNothing) {
  NavigationGuard guard("null");
  for (const char* target : {"about:blank", "about:srcdoc", "data:text/html,x"}) {
    EXPECT_FALSE(guard.allows(target, wexel::NavigationScope::AnyFrame)) << target;
  }
}

}  // namespace
}  // namespace shell
