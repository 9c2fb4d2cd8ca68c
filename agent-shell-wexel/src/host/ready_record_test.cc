/*
 * Runs ReadyRecord::from_line over a table of lines, each instantiated as its own named test. A
 * case expects either no readiness result, a parsed host and port, or an error whose text contains
 * a given fragment. Parser messages for duplicate keys, trailing text and out-of-range numbers are
 * checked alongside the field rules.
 */
#include <gtest/gtest.h>

#include "host.h"

namespace node_host {
namespace {

// One table row; a row with is_ready_line false ends the test after the first check, so its record
// and error_part are unused.
struct LineCase {
  const char* name;
  std::string line;
  // A readiness line gives `record`, or (when that is empty) an error holding `error_part`.
  bool is_ready_line;
  std::optional<ReadyRecord> record;
  std::string error_part;
};

// Lets googletest show a failing parameter by its name instead of a byte dump of the struct.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ReadyLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ReadyLineTest, ParsesOrRefuses) {
  const LineCase& c = GetParam();
  const auto result = ReadyRecord::from_line(c.line);
  // ASSERT stops the test on mismatch, so the dereferences below only run on a readiness result.
  ASSERT_EQ(result.has_value(), c.is_ready_line);
  if (!c.is_ready_line) return;
  if (c.record) {
    ASSERT_TRUE(result->has_value()) << result->error();
    EXPECT_EQ(**result, *c.record);
  } else {
    ASSERT_FALSE(result->has_value()) << "accepted " << (*result)->host << ":" << (*result)->port;
    // A substring match, so error_part need only name the field or carry the parser's position
    // text.
    EXPECT_NE(result->error().find(c.error_part), std::string::npos) << result->error();
  }
}

// The rows expect the marker at the very start, in upper case and followed by a space before the
// JSON; 18446744073709551617 is 2^64 + 1, beyond uint64, and 1e400 is beyond a double, so it fails
// in the parser rather than in the port check.
const LineCase kLines[] = {
    {"nul_in_host", R"(TAVRIX_HOST_READY {"host":"127.0.0.1\u0000.evil","port":80})", true, std::nullopt,
     "invalid value for `host`: holds a NUL byte"},
    {"port_beyond_a_double", R"(TAVRIX_HOST_READY {"host":"h","port":1e400})", true, std::nullopt,
     "number out of range at line 1 column 24"},
    {"valid", R"(TAVRIX_HOST_READY {"host":"127.0.0.1","port":41234})", true, ReadyRecord{"127.0.0.1", 41234}, ""},
    {"extra_key_ignored", R"(TAVRIX_HOST_READY {"pid":7,"port":80,"host":"localhost","nested":{"a":[1]}})", true,
     ReadyRecord{"localhost", 80}, ""},
    {"whitespace_around", "TAVRIX_HOST_READY \t {\"host\": \"[::1]\", \"port\": 0} \t", true, ReadyRecord{"[::1]", 0},
     ""},
    {"port_max", R"(TAVRIX_HOST_READY {"host":"h","port":65535})", true, ReadyRecord{"h", 65535}, ""},
    {"duplicate_host", R"(TAVRIX_HOST_READY {"host":"a","host":"b","port":1})", true, std::nullopt, "duplicate"},
    {"duplicate_port", R"(TAVRIX_HOST_READY {"host":"a","port":1,"port":1})", true, std::nullopt, "duplicate"},
    {"duplicate_nested", R"(TAVRIX_HOST_READY {"host":"a","port":1,"x":{"k":1,"k":2}})", true, std::nullopt,
     "duplicate"},
    {"port_negative", R"(TAVRIX_HOST_READY {"host":"a","port":-1})", true, std::nullopt, "port"},
    {"port_too_big", R"(TAVRIX_HOST_READY {"host":"a","port":65536})", true, std::nullopt, "port"},
    {"port_huge", R"(TAVRIX_HOST_READY {"host":"a","port":18446744073709551617})", true, std::nullopt, "port"},
    {"port_float", R"(TAVRIX_HOST_READY {"host":"a","port":1.0})", true, std::nullopt, "port"},
    {"port_string", R"(TAVRIX_HOST_READY {"host":"a","port":"80"})", true, std::nullopt, "port"},
    {"port_null", R"(TAVRIX_HOST_READY {"host":"a","port":null})", true, std::nullopt, "port"},
    {"missing_port", R"(TAVRIX_HOST_READY {"host":"127.0.0.1"})", true, std::nullopt, "missing field `port`"},
    {"missing_host", R"(TAVRIX_HOST_READY {"port":80})", true, std::nullopt, "missing field `host`"},
    {"host_not_string", R"(TAVRIX_HOST_READY {"host":127,"port":80})", true, std::nullopt, "host"},
    {"not_an_object", R"(TAVRIX_HOST_READY ["127.0.0.1",80])", true, std::nullopt, "invalid type"},
    {"trailing_text", R"(TAVRIX_HOST_READY {"host":"a","port":1} ok)", true, std::nullopt, "trailing characters at line 1 column 23"},
    {"two_objects", R"(TAVRIX_HOST_READY {"host":"a","port":1}{})", true, std::nullopt, "trailing characters at line 1 column 22"},
    {"empty_record", "TAVRIX_HOST_READY ", true, std::nullopt, "EOF while parsing a value at line 1 column 0"},
    {"no_space_after_marker", R"(TAVRIX_HOST_READY{"host":"a","port":1})", false, std::nullopt, ""},
    {"marker_alone", "TAVRIX_HOST_READY", false, std::nullopt, ""},
    {"marker_mid_line", R"(log: TAVRIX_HOST_READY {"host":"a","port":1})", false, std::nullopt, ""},
    {"lower_case_marker", R"(tavrix_host_ready {"host":"a","port":1})", false, std::nullopt, ""},
};

// Each case's name becomes the test name, so names must stay unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ReadyLineTest, testing::ValuesIn(kLines),
                         [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

}  // namespace
}  // namespace node_host
