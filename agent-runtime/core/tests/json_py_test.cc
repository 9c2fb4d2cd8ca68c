/*
 * Checks the JSON text writers: doubles come out as the shortest text that reads back to the same
 * value, strings escape only quotes, backslashes and control characters, and the compact and
 * Python-style writers differ only in separator spacing. The double and string cases call the
 * low-level append functions on a fresh string. The writer cases build whole Json values, whose
 * object keys are expected in insertion order and whose parsed integer or double kind is kept on
 * output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_py.h"

namespace ostine::agent {
namespace {

// append_json_double writes onto the end of out, so each case starts from an empty string.
std::string double_text(double value) {
  std::string out;
  append_json_double(out, value);
  return out;
}

// Positional form holds from 0.00001 up to 1e15, and exponent form takes over at 1e-6 and at 1e16.
// Integral values keep a trailing .0, and NaN and both infinities become null.
TEST(JsonDoubleTest, ShortestRoundTripInPositionalOrExponentForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {12.5, "12.5"},
      {0.25, "0.25"},
      {5.0, "5.0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.25e17, "1.25e+17"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

TEST(JsonStringTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\x1f", "\"\\t\\n\\u001f\""},
      {"\b\f\r\x1b", "\"\\b\\f\\r\\u001b\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"a/b \x7f \u00e9 \u4e2d\u6587 \u2026", "\"a/b \x7f \u00e9 \u4e2d\u6587 \u2026\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(out, c.output);
  }
}

TEST(JsonWriterTest, CompactAndPythonStylesDifferOnlyInSeparators) {
  Json value = Json::array({1, 2, Json::array({true, nullptr})});
  EXPECT_EQ(to_compact_json(value), "[1,2,[true,null]]");
  EXPECT_EQ(to_python_json(value), "[1, 2, [true, null]]");

  Json object = Json::object();
  object["zeta"] = Json::object();
  object["alpha"] = Json::array();
  object["mid"] = Json::object({{"b", 1}, {"a", "x"}});
  EXPECT_EQ(to_compact_json(object), R"({"zeta":{},"alpha":[],"mid":{"b":1,"a":"x"}})");
  EXPECT_EQ(to_python_json(object), R"({"zeta": {}, "alpha": [], "mid": {"b": 1, "a": "x"}})");
}

TEST(JsonWriterTest, IntegersKeepAllDigitsAndParsedKinds) {
  EXPECT_EQ(to_compact_json(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_compact_json(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // What the reader saw as a double stays a double when written back.
  EXPECT_EQ(to_compact_json(Json::parse("[5, 5.0, -3, 1e2, 0.5]")), "[5,5.0,-3,100.0,0.5]");
}

}  // namespace
}  // namespace ostine::agent
