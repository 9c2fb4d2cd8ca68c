#include "wexel/invoke.h"

#include <gtest/gtest.h>

namespace wexel::invoke {
namespace {

TEST(InvokeMessage, ParsesAWellFormedCall) {
  auto m = parse_message(R"({"url":"http://127.0.0.1:4000/a","command":"echo","payload":"{\"x\":[1,2]}"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->url, "http://127.0.0.1:4000/a");
  EXPECT_EQ(m->command, "echo");
  EXPECT_EQ(m->payload_text, R"({"x":[1,2]})");
  EXPECT_EQ(m->payload, nlohmann::json::parse(R"({"x":[1,2]})"));
}

TEST(InvokeMessage, RefusesMalformedCalls) {
  const char* cases[] = {
      "",                                                            // not JSON
      "[]",                                                          // not an object
      R"({"command":"echo","payload":"{}"})",                        // no url
      R"({"url":"http://127.0.0.1/","payload":"{}"})",               // no command
      R"({"url":"http://127.0.0.1/","command":"echo"})",             // no payload
      R"({"url":7,"command":"echo","payload":"{}"})",                // url not a string
      R"({"url":"http://127.0.0.1/","command":"echo","payload":"{"})",  // payload not JSON
  };
  for (const char* text : cases) EXPECT_FALSE(parse_message(text)) << text;
}

TEST(InvokeAnswer, EnvelopesCarryValueOrError) {
  auto ok = nlohmann::json::parse(answer_ok({{"a", "\"</script>\u2028"}}));
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["value"]["a"], "\"</script>\u2028");
  auto err = nlohmann::json::parse(answer_error("Command x not allowed by ACL"));
  EXPECT_EQ(err["ok"], false);
  EXPECT_EQ(err["error"], "Command x not allowed by ACL");
  // Invalid UTF-8 from a command never makes the answer unreadable.
  EXPECT_FALSE(nlohmann::json::parse(answer_error("bad \xff byte"), nullptr, false).is_discarded());
}

TEST(InvokeEvent, QuotesTheEventNameAndPayload) {
  EXPECT_EQ(event_script("ui:zoom-changed", 1.5), "window.__WEXEL__ && window.__WEXEL__.__dispatch(\"ui:zoom-changed\", 1.5);");
  auto script = event_script("x\");alert(1);//", {{"k", "v"}});
  EXPECT_NE(script.find(R"("x\");alert(1);//")"), std::string::npos);
}

}  // namespace
}  // namespace wexel::invoke
