/*
 * Tests clip_text, which keeps up to 180 code points, appends "…" when it cuts and turns invalid
 * bytes into U+FFFD, and fill, which puts its arguments into "{}" in order.
 */
#include "wexel/text.h"

#include <gtest/gtest.h>

namespace wexel {
namespace {

TEST(ClipText, KeepsAtMost180CodePointsOfValidText) {
  const auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string text, clipped;
  };
  const Case cases[] = {
      {"", ""},
      {repeat("a", 180), repeat("a", 180)},
      {repeat("a", 181), repeat("a", 180) + "…"},
      {repeat("é", 181), repeat("é", 180) + "…"},
      {repeat("更", 200), repeat("更", 180) + "…"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {repeat("\xff", 181), repeat("\uFFFD", 180) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.text), c.clipped) << c.text;
  EXPECT_EQ(fill("{} of {}", {"3", "5"}), "3 of 5");
}

}  // namespace
}  // namespace wexel
