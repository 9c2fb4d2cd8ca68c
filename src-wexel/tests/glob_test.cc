/*
 * Checks the glob matcher against a table of pattern, text and expected result, and checks that
 * malformed patterns fail to parse. The cases cover literals, "*" that also matches nothing, "?",
 * ranges and negated classes, "]" as the first class member, and backslash escapes.
 */
#include "glob.h"

#include <gtest/gtest.h>

namespace appctx {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(Glob, MatchesTable) {
  const GlobCase cases[] = {
      {"main", "main", true},          {"main", "Main", false},
      {"main", "main2", false},        {"main", "mai", false},
      {"main", "", false},             {"*", "", true},
      {"*", "anything-at/all", true},  {"m*n", "main", true},
      {"m*n", "mn", true},             {"m*n", "mainx", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"ma?n", "main", true},          {"ma?n", "man", false},
      {"win-[0-9]", "win-7", true},    {"win-[0-9]", "win-x", false},
      {"win-[!0-9]", "win-x", true},   {"win-[!0-9]", "win-7", false},
      {"[]]", "]", true},              {"a\\*", "a*", true},
      {"a\\*", "ab", false},           {"*-main", "second-main", true},
  };
  for (const GlobCase& c : cases) {
    auto glob = Glob::parse(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(Glob, RejectsMalformedPatterns) {
  // An unclosed class, a trailing backslash and a negated class with no members all fail to parse.
  for (const char* p : {"[abc", "main\\", "[!"}) EXPECT_FALSE(Glob::parse(p)) << p;
}

}  // namespace
}  // namespace appctx
