/*
 * Tests `parse_json`: the exact fault text and line and column of each kind of bad input, how
 * numbers are split into unsigned, signed and floating kinds, string escapes and repeated keys,
 * the nesting limit, and number reading under a locale whose decimal mark is a comma. `fault_of`
 * turns each result into one comparable string, so a whole table of inputs can be checked in one
 * loop.
 */
#include "json_reader.h"

#include <gtest/gtest.h>
#include <locale.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <filesystem>

namespace ostine::bridge {
namespace {

// Gives "ok" for a parsed value, so a case that should fail but parses shows up as a plain
// mismatch instead of a call to `error()` on a success.
std::string fault_of(std::string_view text) {
  auto r = parse_json(text);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(JsonReader, FaultsNameWhatAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view fault;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "invalid literal at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  // The streamed text names the failing input in the gtest message.
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

TEST(JsonReader, KeepsTheThreeKindsOfNumberApart) {
  // The integers sit at the edges: 2^64-1 is the largest unsigned value, INT64_MIN the smallest
  // signed one, and 2^64 is one past what any 64-bit integer holds.
  auto v = parse_json("[0, 18446744073709551615, -9223372036854775808, 5.0, 1e2, 18446744073709551616, -0]");
  ASSERT_TRUE(v);
  const auto& a = *v;
  // A non-negative integer is given the unsigned kind, even 0.
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::int64_t>(), INT64_MIN);
  // A point or an exponent makes a double even when the value is whole, as in 5.0 and 1e2.
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float()); // beyond 64 bits: a double
  // Negative zero is read as a double, not as an integer.
  EXPECT_TRUE(a[6].is_number_float());
}

TEST(JsonReader, StringsAndObjects) {
  // The key "b" appears twice; the second value is 2.
  auto v = parse_json(R"({"b":"\u00e9\ud83d\ude00\n\/","a":[],"b":2})");
  ASSERT_TRUE(v);
  // Insertion order kept; a repeated key keeps its first place and takes the last value.
  auto it = v->begin();
  // The first entry is still keyed "b" and holds 2: the repeat replaced the value in place and
  // added no entry.
  EXPECT_EQ(it.key(), "b");
  EXPECT_EQ(it.value(), 2);
  EXPECT_EQ((++it).key(), "a");

  auto s = parse_json(R"("\u00e9\ud83d\ude00\n\/")");
  ASSERT_TRUE(s);
  // Each escape becomes UTF-8 bytes in the result; the surrogate pair joins into one code point,
  // and `\/` becomes a plain slash.
  EXPECT_EQ(s->get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n/");
}

TEST(JsonReader, DeepNestingIsAFaultNotACrash) {
  // 100000 unclosed brackets must be stopped by the depth limit, before the reader runs out of
  // input.
  std::string deep(100000, '[');
  auto r = parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what, "recursion limit exceeded");
  // 100 balanced levels must still parse, so the limit lies above 100.
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse_json(ok));
}

// A GUI program sets the user's locale for the whole process; where its decimal mark is a
// comma, the C library's number reading stops at the point.
TEST(JsonReader, ReadsNumbersWithAPointInACommaLocale) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "json-reader-test-locales";
  std::filesystem::create_directories(dir);
  // Builds the German locale into a temporary folder, so the test does not rely on the locales
  // installed on the machine.
  const std::string build = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << "needs localedef and the locale sources (package locales)";
  // `LOCPATH` makes `newlocale` look in that folder.
  setenv("LOCPATH", dir.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
  // Leak checking is paused around `newlocale` because the C library keeps the search path it
  // allocates.
  __lsan_disable(); // the C library keeps the search path it builds from LOCPATH
#endif
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t{});
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);  // the locale is loaded: its files are no longer needed
  ASSERT_NE(german, locale_t{});
  // `uselocale` changes only this thread's locale, and it returns the previous one so it can be
  // put back.
  locale_t before = uselocale(german);
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  // 2.5e-400 is below the smallest double; it must read as zero and not as a fault.
  auto doc = parse_json("[1.25, 2.5e-400]");
  const std::string overflow = fault_of("[1.5e400]");
  // The locale is restored and freed before the assertions, because a failing ASSERT returns early
  // and would otherwise leave this thread in the German locale.
  uselocale(before);
  freelocale(german);

  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ((*doc)[0].get<double>(), 1.25);
  EXPECT_EQ((*doc)[1].get<double>(), 0.0);
  // Column 8 is the end of the number that is too large.
  EXPECT_EQ(overflow, "number out of range at line 1 column 8");
}

} // namespace
} // namespace ostine::bridge
