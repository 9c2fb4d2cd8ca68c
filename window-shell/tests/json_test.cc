/*
 * Tests the strict JSON reader through its printed errors and parsed values. The helper fault
 * folds a parse into one string, either "ok: " plus the compact dump or the error's text with line
 * and column, so each case is a single comparison. The tests cover where faults are placed, the
 * kinds of number, reading numbers under a decimal-comma locale, the per-map policy for repeated
 * keys, and the table of value end positions that later typed checks use to place their own
 * faults.
 */
#include <gtest/gtest.h>
#include <locale.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>

#include "wexel/json.h"

namespace wexel::json {
namespace {

// With default options every repeated key is refused, as the first duplicate-key case below shows.
std::string fault(std::string_view text, const ParseOptions& options = {}) {
  auto parsed = parse(text, options);
  return parsed ? "ok: " + parsed->dump() : parsed.error().to_string();
}

TEST(StrictJson, PlacesEveryFaultByLineAndColumn) {
  // Two hundred brackets nest deeper than the reader allows, and the fault lands on bracket 129
  // rather than at the end of the text.
  static const std::string deep(200, '[');
  struct Case {
    std::string_view text, expected;
  };
  // Columns count from 1 and point at the last character read, while an empty line reports column
  // 0. For {"zoom":1e400} the number's last digit is the 13th character, hence column 13.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"{\"zoom\":1e400}", "number out of range at line 1 column 13"},
      {"{\"zoom\":1e0,\"x\":-1e400}", "number out of range at line 1 column 22"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\n  \"version\": \"1\",\n  \"version\": \"2\"}", "duplicate field `version` at line 3 column 11"},
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {deep, "recursion limit exceeded at line 1 column 129"},
      {"01", "invalid number at line 1 column 2"},
  };
  // The text is streamed after a mismatch so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.expected) << c.text;
}

TEST(StrictJson, ReadsValuesAndKeepsNumberKindsApart) {
  auto doc = parse(" {\"u\": 18446744073709551615, \"i\": -3, \"d\": 1.5, \"big\": 1e30, \"s\": \"\\u00e9\\u0000\"} ");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_TRUE((*doc)["u"].is_number_unsigned());
  EXPECT_TRUE((*doc)["i"].is_number_integer());
  EXPECT_TRUE((*doc)["d"].is_number_float());
  // Built with an explicit length of 3, so the trailing NUL is part of the expected value instead
  // of ending it.
  EXPECT_EQ((*doc)["s"].get<std::string>(), std::string("\xc3\xa9\0", 3));
  // Underflow is not an error: a value too small for a double reads as 0.0, while 1e400 above is
  // out of range.
  EXPECT_EQ(fault("1e-400"), "ok: 0.0");
}

// The toolkit sets the user's locale for the whole process; where it writes a decimal comma,
// the C library's number reading stops at the point.
TEST(StrictJson, ReadsNumbersWithAPointInAnyLocale) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "json-test-locales";
  // The German locale is compiled into a private directory, so the test does not depend on locales
  // installed system-wide.
  const std::string build = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(std::system(build.c_str()), 0) << "needs localedef and the locale sources (package locales)";
  // LOCPATH makes newlocale search that directory, and it is unset again right after loading.
  setenv("LOCPATH", dir.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();  // the C library keeps the search path it builds from LOCPATH
#endif
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t{});
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);  // the locale is loaded: its files are no longer needed
  ASSERT_NE(german, locale_t{});
  // uselocale switches only this thread and returns the previous setting, which is restored below.
  locale_t before = uselocale(german);
  // Confirms the locale really writes a decimal comma, since otherwise the parse below would prove
  // nothing.
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  auto doc = parse(R"({"zoom": 1.25, "tiny": 2.5e-3})");
  // Restored and freed before the assertions, so an ASSERT's early return cannot leave the thread
  // in the German locale.
  uselocale(before);
  freelocale(german);
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ((*doc)["zoom"].get<double>(), 1.25);
  EXPECT_EQ((*doc)["tiny"].get<double>(), 2.5e-3);
}

TEST(StrictJson, RepeatedKeysByPolicy) {
  const std::string_view text = "{\"t\": {\"k\": 1, \"k\": 2}, \"o\": {\"a\": 1}}";
  // The repeat is placed at the closing quote of the second "k", the 18th character of the line.
  EXPECT_EQ(fault(text), "duplicate field `k` at line 1 column 18");
  // Naming "t" lets repeats inside that object overwrite earlier ones, leaving k as 2. The dump
  // lists keys sorted, so "o" comes first.
  EXPECT_EQ(fault(text, {.repeatable_map = "t"}), "ok: {\"o\":{\"a\":1},\"t\":{\"k\":2}}");
  // The policy covers only the named object's own keys: "t" itself repeated at the top level is
  // still refused.
  EXPECT_EQ(fault("{\"t\": 1, \"t\": 2}", {.repeatable_map = "t"}), "duplicate field `t` at line 1 column 12");
  // LastWins applies to every object and keeps the later value.
  EXPECT_EQ(fault("{\"z\": 1, \"z\": 2}", {.duplicates = Duplicates::LastWins}), "ok: {\"z\":2}");
}

TEST(StrictJson, RecordsWhereValuesEndForTypedFaults) {
  ValueEnds ends;
  // Ends are keyed by JSON Pointer, where ~1 stands for a slash inside a key, so "/a~1b/c/1" is
  // the second element of the array under "a/b".
  auto doc = parse("{\n \"a/b\": {\"c\": [true, 7]}\n}", {.ends = &ends});
  ASSERT_TRUE(doc);
  EXPECT_EQ(ends.at(""), (Position{3, 1}));
  EXPECT_EQ(ends.at("/a~1b/c/1"), (Position{2, 22}));
  // child_pointer appends "c" to the parent pointer, and fault_at reports at that value's end, the
  // closing bracket in column 23.
  EXPECT_EQ(fault_at(ends, child_pointer("/a~1b", "c"), "invalid type").to_string(),
            "invalid type at line 2 column 23");
  EXPECT_EQ(fault_at(ends, "/nowhere", "missing field `x`").to_string(), "missing field `x` at line 3 column 1");
}

}  // namespace
}  // namespace wexel::json
