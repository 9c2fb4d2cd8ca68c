#include "wexel/invoke.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

namespace wexel::invoke {
namespace {

using nlohmann::json;

constexpr std::string_view kHead = R"({"url":"http://127.0.0.1:4000/a","command":"echo"})";

std::string call(std::string_view payload) { return std::string(kHead) + "\n" + std::string(payload); }

TEST(InvokeMessage, ParsesAWellFormedCall) {
  auto m = parse_message(call(R"({"x":[1,2],"s":"a\"\n\u00e9"})"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->url, "http://127.0.0.1:4000/a");
  EXPECT_EQ(m->command, "echo");
  EXPECT_EQ(m->payload, json::parse(R"({"x":[1,2],"s":"a\"\n\u00e9"})"));
  // Only the first line feed ends the head; the arguments may hold others between values.
  auto spread = parse_message(call("{\n\"x\":\n1}\n"));
  ASSERT_TRUE(spread) << spread.error();
  EXPECT_EQ(spread->payload, json::parse(R"({"x":1})"));
}

TEST(InvokeMessage, RefusesMalformedCallsWithThePagesAnswer) {
  const std::string not_object = "invoke message is not a JSON object";
  const std::string lacks = "invoke message lacks url, command or payload";
  const std::string bad_payload = "invoke payload is not valid JSON";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"", not_object},
      {"[]\n{}", not_object},
      // The whole call quoted into one object, as the bridge sends a payload with a lone
      // surrogate, does not read.
      {R"({"url":"http://127.0.0.1/","command":"echo","payload":"\ud800"})", not_object},
      {R"({"command":"echo"})" "\n{}", lacks},
      {R"({"url":"http://127.0.0.1/"})" "\n{}", lacks},
      {R"({"url":7,"command":"echo"})" "\n{}", lacks},
      {R"({"url":"http://127.0.0.1/","command":"echo"})", lacks},  // no arguments at all
      {call(""), bad_payload},
      {call("{"), bad_payload},
      {call("undefined"), bad_payload},  // what JSON.stringify gives for a function
      {call("{} {}"), bad_payload},
      {call("\"\\ud800\""), bad_payload},
  };
  for (const auto& c : cases) {
    auto m = parse_message(c.text);
    EXPECT_EQ(m ? std::string("admitted") : m.error(), c.expected) << c.text;
  }
}

// The arguments are read exactly as nlohmann's reader reads them: the same texts refused, the
// same values for the others, also where the faster reader steps aside.
TEST(InvokePayload, ReadsAsNlohmannReads) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string cases[] = {
      "{}", " [1, -0, 0.5, 1e2, -3, 18446744073709551615, 18446744073709551616, -9223372036854775809] ",
      "1e-400", "1e400", "-1e400", "01", "1.", ".5", "+1", "-", "[1,]", "{\"a\":1,}", "nul", "NaN",
      R"({"k":1,"k":2})", R"({"k":{"a":1},"k":[]})",
      "\"\\u0000\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\ud83d\\ude00\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"",
      "\"\\ud83d\"", "\"\\x41\"", "\"\\u12G4\"", "\"a\tb\"", "\"\x7f\"",
      "\xEF\xBB\xBF{\"bom\":true}", "\xEF\xBB{}", deep, std::string(300, '['),
      "\"\xC2\xA9\"", "\"\xC0\xAF\"", "\"\xE0\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xEF\xBF\xBF\"", "\"\xF0\x9F\x98\x80\"", "\"\x80\"", "\"\xC3\"", "[\"\xFF\"]",
      "{\"a\" : [ true , false , null ] }\r\n\t", "{1:2}", "[1 2]", "{\"a\" 1}", "tru", "true false",
      std::string("{}\0x", 4), std::string("\0", 1), std::string("[\"a\0\"]", 6),  // NUL ends nlohmann's input
  };
  for (const auto& text : cases) {
    auto ours = parse_payload(text);
    auto theirs = json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << text;
    if (ours) {
      EXPECT_EQ(*ours, theirs) << text;
      EXPECT_EQ(ours->dump(), theirs.dump()) << text;  // the number kinds too: 1 is not 1.0
    }
  }
}

// Texts pieced together at random (a fixed seed) from JSON's tokens, near-misses and stray
// bytes: most are refused, many are taken, some take the fast reader's way out.
TEST(InvokePayload, ReadsPiecedTextsAsNlohmannReads) {
  const std::string_view pieces[] = {
      "{", "}", "[", "]", ",", ":", "\"", "\"k\"", "\"k\":", "\\\"", "\\\\", "\\/", "\\n", "\\u0000",
      "\\u00e9", "\\ud83d", "\\ude00", "\\ud83d\\ude00", "\\u12", "true", "false", "null", "nul", "0", "-0",
      "1", "-", "12.5", "1e", "1e400", "1e-400", "-1.5E+3", ".", "18446744073709551616", "-9223372036854775809",
      " ", "\n", "\t", "\r", "\x0b", "\xef\xbb\xbf", "\xc3\xa9", "\xc3", "\xed\xa0\x80", "\xf0\x9f\x98\x80",
      "\xf4\x90\x80\x80", "\xff", std::string_view("\0", 1), "a", "\"abc\"", "[[[[[[[[", "]]]]]]]]",
  };
  std::mt19937 random(29);
  for (int round = 0; round < 60000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    auto ours = parse_payload(text);
    auto theirs = json::parse(text, nullptr, false);
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << testing::PrintToString(text);
    if (ours) {
      ASSERT_EQ(ours->dump(), theirs.dump()) << testing::PrintToString(text);
    }
  }
}

// Every well-formed and ill-formed UTF-8 sequence at the edges of its ranges, alone in a string.
TEST(InvokePayload, JudgesUtf8AsNlohmannDoes) {
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int length = 1; length <= 3; ++length) {
      for (int combo = 0; combo < (length == 1 ? 10 : length == 2 ? 100 : 1000); ++combo) {
        std::string text = "\"";
        text += static_cast<char>(lead);
        for (int i = 0, c = combo; i < length; ++i, c /= 10) text += static_cast<char>(edges[c % 10]);
        text += '"';
        auto ours = parse_payload(text);
        auto theirs = json::parse(text, nullptr, false);
        ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << testing::PrintToString(text);
        if (ours) {
          ASSERT_EQ(*ours, theirs) << testing::PrintToString(text);
        }
      }
    }
  }
}

TEST(InvokeAnswer, EnvelopesCarryValueOrError) {
  auto ok = json::parse(answer_ok({{"a", "\"</script>\u2028"}}));
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["value"]["a"], "\"</script>\u2028");
  auto err = json::parse(answer_error("Command x not allowed by ACL"));
  EXPECT_EQ(err["ok"], false);
  EXPECT_EQ(err["error"], "Command x not allowed by ACL");
  // Invalid UTF-8 from a command never makes the answer unreadable.
  EXPECT_FALSE(json::parse(answer_error("bad \xff byte"), nullptr, false).is_discarded());
}

TEST(InvokeEvent, QuotesTheEventNameAndPayload) {
  EXPECT_EQ(event_script("ui:zoom-changed", 1.5), "window.__WEXEL__ && window.__WEXEL__.__dispatch(\"ui:zoom-changed\", 1.5);");
  auto script = event_script("x\");alert(1);//", {{"k", "v"}});
  EXPECT_NE(script.find(R"("x\");alert(1);//")"), std::string::npos);
}

}  // namespace
}  // namespace wexel::invoke
