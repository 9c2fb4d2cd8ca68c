#include "semver.h"

#include <gtest/gtest.h>

namespace appctx {
namespace {

TEST(SemVer, ParsesAndPrintsCanonicalText) {
  for (const char* text : {"0.2.43", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                           "18446744073709551615.0.0", "1.0.0+001"}) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->to_string(), text);
  }
  auto v = SemVer::parse("0.2.43");
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 43u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
}

TEST(SemVer, RejectsInvalidText) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03",
                           "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3",
                           "1.2.3 ", "1.2.-3", "18446744073709551616.0.0", "1..3", "a.b.c"}) {
    EXPECT_FALSE(SemVer::parse(text)) << '"' << text << '"';
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each version ranks strictly below the next (the example chain of semver 2.0 plus numeric
  // comparisons that a text comparison would get wrong).
  const char* chain[] = {"0.2.5",         "0.2.43",         "0.2.100",      "0.10.0",
                         "1.0.0-alpha",   "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",  "1.0.0-beta.11",  "1.0.0-rc.1",   "1.0.0",
                         "2.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = SemVer::parse(chain[i]), b = SemVer::parse(chain[i + 1]);
    EXPECT_TRUE(*a < *b) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(*b > *a) << chain[i + 1] << " > " << chain[i];
  }
}

TEST(SemVer, BuildMetadataDoesNotAffectPrecedence) {
  auto a = *SemVer::parse("1.0.0+a"), b = *SemVer::parse("1.0.0+b"), c = *SemVer::parse("1.0.0");
  EXPECT_TRUE((a <=> b) == 0);
  EXPECT_FALSE(a < c || c < a);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == *SemVer::parse("1.0.0+a"));
}

}  // namespace
}  // namespace appctx
