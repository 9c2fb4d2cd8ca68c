/*
 * Checks the installer protocol: each case feeds its lines through one ProgressTracker and
 * compares the updates it returns, written as text, with the expected list, so totals and percent
 * steps carry from line to line; the last case checks the exit text.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <vector>

using namespace python_runner;

namespace {

/// The updates a sequence of lines produces, one text per update.
std::vector<std::string> updates(std::initializer_list<std::string_view> lines) {
  ProgressTracker tracker;
  std::vector<std::string> out;
  const auto opt = [](auto v) { return v ? std::to_string(*v) : std::string("-"); };
  for (std::string_view line : lines) {
    if (auto u = tracker.apply(line)) {
      // Each update reads "phase percent downloaded total", with "-" for an absent member.
      out.push_back(std::string(u->phase.name()) + " " + opt(u->percent) + " " + opt(u->downloaded) + " " + opt(u->total));
    }
  }
  return out;
}

using V = std::vector<std::string>;

// Of 1000: 40 and 49 stay under 5% and give nothing, 50 gives 5, 99 gives 9 and is skipped, 100
// gives 10; 1000 gives 100 both times, and 5000 still shows 100 against the kept total.
TEST(InstallerProgress, ReportsEachFivePointStepAndEveryHundred) {
  EXPECT_EQ(updates({R"({"type":"progress","downloaded":40,"total":1000})", R"({"type":"progress","downloaded":49})",
                     R"({"type":"progress","downloaded":50})", R"({"type":"progress","downloaded":99})",
                     R"({"type":"progress","downloaded":100})", R"({"type":"progress","downloaded":1000})",
                     R"({"type":"progress","downloaded":1000})", R"({"type":"progress","downloaded":5000})"}),
            (V{"downloading 5 50 1000", "downloading 10 100 1000", "downloading 100 1000 1000",
               "downloading 100 1000 1000", "downloading 100 5000 1000"}));
}

TEST(InstallerProgress, UnknownAndZeroTotals) {
  EXPECT_EQ(updates({R"({"type":"progress","downloaded":7})", R"({"type":"progress","downloaded":9})"}),
            (V{"downloading - 7 -", "downloading - 9 -"}));
  // A zero total gives no update at all; in the next case 1e18 times 100 saturates at the 64-bit
  // maximum, which divided by 2e18 gives 9.
  EXPECT_EQ(updates({R"({"type":"progress","downloaded":7,"total":0})"}), V{});
  // The product saturates instead of wrapping.
  EXPECT_EQ(updates({R"({"type":"progress","downloaded":1000000000000000000,"total":2000000000000000000})"}),
            (V{"downloading 9 1000000000000000000 2000000000000000000"}));
}

// A phase line keeps 50 of 1000 but drops the percent, and one without a string phase reads as
// downloading; 60 then gives 6, below the next step of 10, so the step of 5 was kept.
TEST(InstallerProgress, PhaseLinesKeepCountsAndDoNotResetThePercentStep) {
  EXPECT_EQ(updates({R"({"type":"progress","downloaded":50,"total":1000})", R"({"type":"phase","phase":"extracting"})",
                     R"({"type":"phase"})", R"({"type":"phase","phase":3})", R"({"type":"progress","downloaded":60})",
                     R"({"type":"progress","downloaded":100})"}),
            (V{"downloading 5 50 1000", "extracting - 50 1000", "downloading - 50 1000", "downloading - 50 1000",
               "downloading 10 100 1000"}));
}

TEST(InstallerProgress, IgnoresJunkAndTreatsBadCountsAsMissing) {
  EXPECT_EQ(updates({"", "plain text", "[1,2]", "{\"type\":\"progress\"} trailing", R"({"type":5})", R"({"type":"other"})",
                     R"({"phase":"x"})", R"({"type":"progress","type":"phase"})", "{\"type\":\"phase\",\"phase\":\"\xff\"}"}),
            V{});
  // Negative, float-written, quoted and over-64-bit counts all count as absent: downloaded stays
  // at its starting 0 and the total stays unknown.
  EXPECT_EQ(updates({R"({"type":"progress","downloaded":-1,"total":1.0})", R"({"type":"progress","downloaded":1e3})",
                     R"({"type":"progress","downloaded":"5","total":18446744073709551616})"}),
            (V{"downloading - 0 -", "downloading - 0 -", "downloading - 0 -"}));
}

TEST(InstallerExitText, NestsTheRawWaitStatus) {
  EXPECT_EQ(installer_exit_text(256), "Some(ExitStatus(unix_wait_status(256)))");
  EXPECT_EQ(installer_exit_text(9), "Some(ExitStatus(unix_wait_status(9)))");
}

}  // namespace
