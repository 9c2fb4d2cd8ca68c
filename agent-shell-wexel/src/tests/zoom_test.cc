/*
 * Tests the zoom helpers. snap maps any double, including NaN, infinities and huge values, to a
 * tenth between 0.8 and 2.0, and zoom_menu_labels picks Chinese or English labels from a locale
 * string. The WindowState fixture gives each test its own temporary directory for
 * window-state.json. It exercises read_saved, which yields a level, a persist flag and an optional
 * reason, and write_level, which merges the zoom into the existing JSON. The cases pin exact error
 * strings, the 1048576-byte cap, and the handling of links, devices, FIFOs, directories and file
 * modes. They also check that no temporary file is left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "window/zoom.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Rounding happens twice, first to hundredths and then to tenths. So 1.249 becomes 1.25 and then
// 1.3, while 1.24 stays 1.24 and then becomes 1.2. NaN and infinity fall back to 1.0, but finite
// values beyond the range clamp to 0.8 or 2.0.
TEST(Zoom, SnapRoundsTwiceAndClamps) {
  const std::pair<double, double> cases[] = {
      {1.249, 1.3}, {0.849, 0.9}, {1.24, 1.2}, {2.04, 2.0}, {2.05, 2.0}, {0.5, 0.8}, {0.0, 0.8}, {5.0, 2.0},
      {1.26, 1.3}, {1.0, 1.0}, {-3.0, 0.8}, {1e300, 2.0}, {-1e300, 0.8}, {std::nan(""), 1.0},
      {std::numeric_limits<double>::infinity(), 1.0}, {1.15, 1.2}, {0.95, 1.0},
  };
  for (auto [in, out] : cases) EXPECT_EQ(zoom::snap(in), out) << in;
  // Every tenth from 0.8 to 2.0 must come back unchanged, and n / 10.0 gives the same double snap
  // returns, so exact equality holds.
  for (int n = 8; n <= 20; ++n) EXPECT_EQ(zoom::snap(n / 10.0), n / 10.0);
}

TEST(Zoom, LocaleChoosesTheLabelLanguage) {
  // Matching ignores case and trims surrounding whitespace, including the ideographic space. The
  // tag must be "zh" alone or followed by '_' or '-', which is why "zho" and "zhx" fall to
  // English.
  for (const char* zh : {"zh", "ZH", "  zh_CN \n", "zh-Hant", "zh-", "\u3000zh"}) {
    EXPECT_EQ(zoom_menu_labels(zh).file, "文件") << zh;
  }
  for (const char* en : {"zho", "zhx", "cn", "en-US", "", "z h"}) EXPECT_EQ(zoom_menu_labels(en).file, "File") << en;
  const auto en = zoom_menu_labels("en");
  EXPECT_EQ(en.zoom_in, "Zoom in");
  EXPECT_EQ(en.actual_size, "Actual size");
}

class WindowState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep directories apart across concurrent test processes and between
    // tests; remove_all clears leftovers from an earlier run.
    dir_ = fs::temp_directory_path() / ("zoom-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "window-state.json";
  }
  void TearDown() override {
    // Restores owner rights first, because AReadOnlyDirectoryTakesTheWriteInPlace strips write
    // permission from dir_ and that would block remove_all.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // Binary mode writes the text byte for byte, with no newline translation.
  void write(std::string_view text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_, path_;
};

TEST_F(WindowState, StartupReadsTheStoredLevel) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* reason;   // nullptr: none
    double level;
    bool persist;
  };
  // A zoom like 1.25 snaps to 1.3 with persist set, so the corrected value is written back; values
  // already on a tenth do not persist. A non-number or out-of-range zoom gives 1.0 with a reason
  // and persist set. A non-object file gives a reason without persist, and a duplicate key
  // resolves to the last value.
  const Case cases[] = {
      {nullptr, nullptr, 1.0, false},
      {R"({"theme": "dark"})", nullptr, 1.0, false},
      {R"({"zoom": 1.25, "theme": "dark"})", nullptr, 1.3, true},
      {R"({"zoom": 1.3})", nullptr, 1.3, false},
      {R"({"zoom": 2})", nullptr, 2.0, false},
      {R"({"zoom": 0.8})", nullptr, 0.8, false},
      {R"({"zoom": "1.5"})", R"(zoom is not a number ("1.5"))", 1.0, true},
      {R"({"zoom": null})", "zoom is not a number (null)", 1.0, true},
      {R"({"zoom": 3})", "zoom 3 is outside 0.8..=2.0", 1.0, true},
      {R"({"zoom": 2.5})", "zoom 2.5 is outside 0.8..=2.0", 1.0, true},
      {R"({"zoom": 0.79})", "zoom 0.79 is outside 0.8..=2.0", 1.0, true},
      {R"([1, 2])", "window-state.json is not an object", 1.0, false},
      {R"({"zoom": 1.5, "zoom": 1.1})", nullptr, 1.1, false},
  };
  for (const auto& c : cases) {
    // Removing the file first lets a nullptr content case see no file at all.
    fs::remove(path_);
    if (c.content) write(c.content);
    auto saved = zoom::read_saved(path_);
    EXPECT_EQ(saved.reason.value_or("(none)"), c.reason ? c.reason : "(none)") << c.content;
    EXPECT_EQ(saved.level, c.level) << c.content;
    EXPECT_EQ(saved.persist, c.persist) << c.content;
  }
  // Only the prefix is fixed here; the rest of the reason is the parser's own message.
  write("{not json");
  auto saved = zoom::read_saved(path_);
  ASSERT_TRUE(saved.reason);
  EXPECT_TRUE(saved.reason->starts_with("window-state.json is not JSON: ")) << *saved.reason;
  EXPECT_FALSE(saved.persist);
}

// Each case must yield level 1.0, no persist and a reason, without blocking on a FIFO or reading
// endlessly from a device.
TEST_F(WindowState, FilesThatAreNotTheStateNeitherStallNorEndTheProgram) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  // In {"zoom":1e400} the number ends at column 13, and in {"zoom":1e0,"x":1e400} at column 21. A
  // huge number under any key fails, because the whole file is parsed. The last case pads with 2
  // << 20 = 2097152 bytes, past the 1048576 cap.
  const Case cases[] = {
      {"zoom beyond a double", [](const fs::path& p) { std::ofstream(p) << R"({"zoom":1e400})"; },
       "window-state.json is not JSON: number out of range at line 1 column 13"},
      {"other key beyond a double", [](const fs::path& p) { std::ofstream(p) << R"({"zoom":1e0,"x":1e400})"; },
       "window-state.json is not JSON: number out of range at line 1 column 21"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); },
       "could not read window-state.json: Is a directory (os error 21)"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "could not read window-state.json: not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "could not read window-state.json: not a regular file"},
      {"over a mebibyte",
       [](const fs::path& p) { std::ofstream(p) << "{\"zoom\": 1.5, \"pad\": \"" << std::string(2 << 20, 'x') << "\"}"; },
       "could not read window-state.json: larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // remove_all rather than remove, because the directory case leaves a directory at the path.
    fs::remove_all(path_);
    c.make(path_);
    auto saved = zoom::read_saved(path_);
    EXPECT_EQ(saved.reason.value_or("(none)"), c.reason) << c.name;
    EXPECT_EQ(saved.level, 1.0) << c.name;
    EXPECT_FALSE(saved.persist) << c.name;
  }
}

// lstat reports on a link itself, not its target; a failed call yields mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat info {};
  return ::lstat(p.c_str(), &info) == 0 ? info.st_mode : 0;
}

// A zoom step rewrites the state file, never what merely stands at its name: a device behind a
// link, or a file it could not read whole, stays as it is and the step is a logged failure.
TEST_F(WindowState, AStepReplacesOnlyAStateItCouldRead) {
  // The 2097152 padding bytes keep the file valid JSON yet over the 1048576-byte cap.
  const std::string big = "{\"zoom\": 1.5, \"pad\": \"" + std::string(2 << 20, 'x') + "\"}";
  // Records whether mknod worked; without privilege it fails, the case falls back to a FIFO, and
  // its check branches on this flag.
  bool device = false;
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;  // nullptr: the step writes
    std::function<void()> check;
  };
  const Case cases[] = {
      {"0600 file keeps its mode",
       [&] {
         write(R"({"theme": "dark"})");
         fs::permissions(path_, fs::perms(0600));
       },
       nullptr,
       [&] {
         // Masking with 07777 drops the file-type bits, so only the permission bits are compared
         // after the rewrite.
         EXPECT_EQ(mode_of(path_) & 07777, 0600u);
         EXPECT_EQ(read(), "{\n  \"theme\": \"dark\",\n  \"zoom\": 1.2\n}\n");
       }},
      {"link to a character device",
       [&] {
         // A node of our own, never a system one.
         device = ::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         if (!device) {
    ASSERT_EQ(::mkfifo((dir_ / "null").c_str(), 0600), 0);
  }
         // The relative target resolves against dir_, where the node was made.
         fs::create_symlink("null", path_);
       },
       "not a regular file",
       [&] {
         EXPECT_EQ(mode_of(dir_ / "null") & S_IFMT, device ? S_IFCHR : S_IFIFO);
         EXPECT_TRUE(fs::is_symlink(path_));
       }},
      {"link to a regular file",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         std::ofstream(dir_ / "elsewhere" / "state.json") << R"({"theme": "dark"})";
         // The write follows the link: the link stays, the target is rewritten, and the one-entry
         // count in elsewhere shows no temporary file is left there.
         fs::create_symlink("elsewhere/state.json", path_);
       },
       nullptr,
       [&] {
         EXPECT_EQ(fs::read_symlink(path_), "elsewhere/state.json");
         EXPECT_EQ(read(), "{\n  \"theme\": \"dark\",\n  \"zoom\": 1.2\n}\n");
         EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "elsewhere"), fs::directory_iterator()), 1);
       }},
      {"link to a missing file in an existing folder",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         // A link to a missing file in an existing folder gets the file created at its target, and
         // the link is kept.
         fs::create_symlink("elsewhere/new.json", path_);
       },
       nullptr,
       [&] {
         EXPECT_TRUE(fs::is_symlink(path_));
         EXPECT_EQ(read(), "{\n  \"zoom\": 1.2\n}\n");
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "elsewhere" / "new.json")));
       }},
      {"link into a missing folder", [&] { fs::create_symlink("nowhere/state.json", path_); },
       "No such file or directory (os error 2)", [&] { EXPECT_FALSE(fs::exists(dir_ / "nowhere")); }},
      {"valid state over 1 MiB", [&] { write(big); }, "larger than 1048576 bytes",
       [&] { EXPECT_EQ(read(), big); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties dir_ but keeps the directory itself, since the fixture owns it.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    c.make();
    auto written = zoom::write_level(path_, 1.2);
    if (c.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.error);
    } else {
      EXPECT_TRUE(written) << written.error();
    }
    c.check();
    // Checked after failures as well as successes: no ".tmp-" name may remain anywhere under dir_.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
}

// "Size" sorts before "theme" because uppercase bytes order before lowercase, nested values are
// indented two more, and 1.0 is written as "1.0".
TEST_F(WindowState, WritingKeepsOtherKeysSortedAndPretty) {
  write(R"({"zoom": 1.25, "theme": "dark", "Size": [1, {}]})");
  ASSERT_TRUE(zoom::write_level(path_, 1.3));
  EXPECT_EQ(read(), "{\n  \"Size\": [\n    1,\n    {}\n  ],\n  \"theme\": \"dark\",\n  \"zoom\": 1.3\n}\n");

  // A foreign file gives way to an object holding only the zoom.
  write("[1, 2]");
  ASSERT_TRUE(zoom::write_level(path_, 1.0));
  EXPECT_EQ(read(), "{\n  \"zoom\": 1.0\n}\n");

  fs::remove(path_);
  // Missing parent directories are created for a new state file.
  ASSERT_TRUE(zoom::write_level(dir_ / "deeper" / "window-state.json", 2.0));
  EXPECT_TRUE(fs::exists(dir_ / "deeper" / "window-state.json"));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "deeper"), fs::directory_iterator()), 1);
}

TEST_F(WindowState, AFailedWriteReportsTheSystemError) {
  // A parent that is a file cannot hold the state file.
  write("{}");
  // path_ is a regular file, so using it as a parent fails with ENOTDIR (os error 20), and the
  // file keeps its content.
  auto blocked = zoom::write_level(path_ / "window-state.json", 1.5);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("(os error 20)"), std::string::npos) << blocked.error();
  EXPECT_EQ(read(), "{}");
}

TEST_F(WindowState, AReadOnlyDirectoryTakesTheWriteInPlace) {
  // Root ignores permission bits, so the test cannot make the directory refuse writes.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write(R"({"zoom": 1.2, "theme": "dark"})");
  // Removes owner write; TearDown adds it back so cleanup can proceed.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto written = zoom::write_level(path_, 1.5);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read(), "{\n  \"theme\": \"dark\",\n  \"zoom\": 1.5\n}\n");
  // A new state file cannot be made there.
  auto created = zoom::write_level(dir_ / "other.json", 1.5);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace shell
