#include "json_escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

namespace ostine::agent {
namespace {

std::string reference_escape(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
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
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// Long strings take the sixteen-byte path; escapes are placed on and around
// its boundaries and compared with a plain byte-by-byte escaper.
TEST(JsonEscapeTest, EscapesOnBlockBoundariesLikeByteByByte) {
  const std::string base = "abcdefghijklmnop\xC3\xA9qrstuvwxyz\xE4\xB8\xAD" "0123456789ABCDEF\x7F/";
  for (std::size_t at : {0u, 1u, 14u, 15u, 16u, 17u, 31u, 32u, 33u, 40u}) {
    for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\t'}) {
      std::string text = base;
      text.insert(std::min(at, text.size()), 1, special);
      std::string out;
      append_json_string(out, text);
      EXPECT_EQ(out, reference_escape(text)) << at << " " << int(special);
    }
  }
}

// A text is written in pieces of bounded size; what is already in the output
// stays, and a text made only of escapes (the largest growth) crosses the piece
// boundaries intact.
TEST(JsonEscapeTest, LargeTextsAppendAfterWhatIsThere) {
  std::string dense;
  for (int i = 0; i < 40000; ++i) dense.push_back(static_cast<char>(i % 0x21)); // controls and '!'
  std::string mixed;
  for (int i = 0; i < 70000; ++i) mixed += (i % 97 == 0) ? "\"\xE2\x9C\x93" : "w";
  // Escapes at every spacing, several to a block, among multi-byte characters.
  std::string scattered;
  std::uint32_t seed = 12345;
  const char* pieces[] = {"a", "bc", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xF0\x9F\x9A\x80", "0123456789"};
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1103515245u + 12345u;
    scattered += pieces[(seed >> 16) % std::size(pieces)];
  }
  for (const std::string* text : {&dense, &mixed, &scattered}) {
    std::string out = "[1,";
    append_json_string(out, *text);
    EXPECT_EQ(out, "[1," + reference_escape(*text));
  }
  std::string out = "x";
  append_json_string(out, "");
  EXPECT_EQ(out, "x\"\"");
}

}  // namespace
}  // namespace ostine::agent
