/*
 * Tests read_small_file, replace_file and end_file_writes against real files in a temporary folder
 * that the fixture creates before each test and removes after it. Reading and replacing each run
 * over tables of cases, and every failing case checks both the error kind and the exact message.
 * Replacements are checked for their content, for the mode, owner and symbolic links they keep,
 * and for leftover files with ".tmp-" in their names. The last test runs its body in a child
 * process, because end_file_writes leaves that process unable to write files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "wexel/small_file.h"

namespace wexel {
namespace {

namespace fs = std::filesystem;

class SmallFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name gives each process running these tests its own folder.
    dir_ = fs::temp_directory_path() / ("small-file-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Temporary files a replacement left behind.
  int leftovers() {
    int n = 0;
    // The walk is recursive, so temporaries left inside "sub" by the link cases are counted too.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      n += entry.path().filename().string().find(".tmp-") != std::string::npos;
    }
    return n;
  }
  fs::path dir_;
};

TEST_F(SmallFile, ReadsRegularFilesAndLinksToThem) {
  std::ofstream(dir_ / "a.json") << "{\"zoom\":1.2}";
  fs::create_symlink(dir_ / "a.json", dir_ / "link.json");
  EXPECT_EQ(read_small_file(dir_ / "a.json").value(), "{\"zoom\":1.2}");
  EXPECT_EQ(read_small_file(dir_ / "link.json").value(), "{\"zoom\":1.2}");
  std::ofstream(dir_ / "empty");
  EXPECT_EQ(read_small_file(dir_ / "empty").value(), "");
}

// A directory fails with the operating system's own error, while the FIFO and the link to
// /dev/zero fail the regular-file check, so their messages differ although their kind is the same.
TEST_F(SmallFile, RefusesWhatCouldBlockGrowOrThrow) {
  using Kind = FileError::Kind;
  fs::create_directory(dir_ / "dir.json");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.json");
  std::ofstream(dir_ / "big.json") << std::string(1025, 'x');
  struct Case {
    const char* name;
    Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"missing.json", Kind::Missing, "No such file or directory (os error 2)"},
      {"dir.json", Kind::NotRegular, "Is a directory (os error 21)"},
      {"fifo.json", Kind::NotRegular, "not a regular file"},
      {"zero.json", Kind::NotRegular, "not a regular file"},
      {"big.json", Kind::TooLarge, "larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    // 1024 is the size limit here; the test above uses the default limit.
    auto read = read_small_file(dir_ / c.name, 1024);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
    EXPECT_EQ(read.error().message, c.message) << c.name;
  }
  // With a limit of 1025, the 1025-byte file reads, so a file exactly at the limit is accepted.
  EXPECT_TRUE(read_small_file(dir_ / "big.json", 1025));
}

// Uses lstat, so for a symbolic link this gives the link's own mode, not its target's; a missing
// path gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat info {};
  return ::lstat(p.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST_F(SmallFile, ReplacingKeepsModeOwnerAndLinks) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> make;    // what stands in dir_ before "f" is replaced
    std::function<void()> check;   // what holds afterwards (besides the content)
    const char* written = "f";     // where the new content lands
  };
  // With the umask of 027 set below, a new file gets 0666 & ~027 = 0640.
  const Case cases[] = {
      {"new file: 0666 less the umask", [] {},
       [&] { EXPECT_EQ(mode_of(dir_ / "f") & 07777, 0640u); }},
      {"0600 stays 0600",
       [&] {
         std::ofstream(dir_ / "f") << "old";
         fs::permissions(dir_ / "f", fs::perms(0600));
       },
       [&] { EXPECT_EQ(mode_of(dir_ / "f") & 07777, 0600u); }},
      {"0755 stays 0755",
       [&] {
         std::ofstream(dir_ / "f") << "old";
         fs::permissions(dir_ / "f", fs::perms(0755));
       },
       [&] { EXPECT_EQ(mode_of(dir_ / "f") & 07777, 0755u); }},
      {"another owner stays the owner (root only)",
       [&] {
         std::ofstream(dir_ / "f") << "old";
         if (root) {
           // Runs only as root; for other users, the check below only requires that stat succeeds.
           ASSERT_EQ(::chown((dir_ / "f").c_str(), 4321, 4322), 0);
         }
       },
       [&] {
         struct stat info {};
         ASSERT_EQ(::stat((dir_ / "f").c_str(), &info), 0);
         if (root) {
           EXPECT_EQ(info.st_uid, 4321u);
           EXPECT_EQ(info.st_gid, 4322u);
         }
       }},
      {"links to a regular file: the last target is replaced, the links stay",
       [&] {
         fs::create_directories(dir_ / "sub");
         std::ofstream(dir_ / "sub" / "real") << "old";
         // This unusual mode, checked afterwards, shows that the final target keeps its mode
         // through two links.
         fs::permissions(dir_ / "sub" / "real", fs::perms(0604));
         fs::create_symlink("real", dir_ / "sub" / "hop");
         // The chain is f -> sub/hop -> sub/real; relative link targets resolve against the folder
         // of the link.
         fs::create_symlink("sub/hop", dir_ / "f");
       },
       [&] {
         EXPECT_EQ(fs::read_symlink(dir_ / "f"), "sub/hop");
         EXPECT_EQ(fs::read_symlink(dir_ / "sub" / "hop"), "real");
         EXPECT_EQ(mode_of(dir_ / "sub" / "real") & 07777, 0604u);
       },
       "sub/real"},
      {"link to a missing file in an existing folder: created there",
       [&] {
         fs::create_directories(dir_ / "sub");
         // The target is absolute and missing, but its folder exists; the content must appear
         // there while f stays a link.
         fs::create_symlink(dir_ / "sub" / "new", dir_ / "f");
       },
       [&] { EXPECT_TRUE(fs::is_symlink(dir_ / "f")); }, "sub/new"},
      {"a name of 255 bytes", [] {}, [] {}, nullptr},
  };
  // The umask stays in force for every case and is restored after the loop; the new-file case
  // depends on it.
  const mode_t old_umask = ::umask(027);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so no case sees what an earlier one left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make();
    // A null "written" selects a 255-byte name, and the replacement must succeed for it as well.
    const fs::path target = c.written ? dir_ / "f" : dir_ / std::string(255, 'n');
    auto replaced = replace_file(target, "new content");
    ASSERT_TRUE(replaced) << replaced.error().message;
    // The content is read where it should have landed, the final target for the link cases.
    EXPECT_EQ(read(dir_ / (c.written ? c.written : std::string(255, 'n'))), "new content");
    c.check();
    EXPECT_EQ(leftovers(), 0);
  }
  ::umask(old_umask);
}

TEST_F(SmallFile, ReplacingRefusesWhatIsNoRegularFileAndLeavesItAlone) {
  using Kind = FileError::Kind;
  // A device node of our own: the replacement must never turn it into a regular file.
  const bool device = ::mknod((dir_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (!device) {
    ASSERT_EQ(::mkfifo((dir_ / "null").c_str(), 0600), 0);
  }
  // Only the file-type bits are kept, to show afterwards that the node was not replaced by a
  // regular file.
  const mode_t node_type = mode_of(dir_ / "null") & S_IFMT;
  fs::create_symlink("null", dir_ / "to-device");
  fs::create_directory(dir_ / "dir");
  fs::create_symlink("dir", dir_ / "to-dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Two links that point at each other; resolving them fails with "too many levels", which is
  // reported as Io.
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  // The folder "nowhere" does not exist; the check after the loop confirms that the replacement
  // did not create it.
  fs::create_symlink("nowhere/f", dir_ / "to-missing-folder");
  std::ofstream(dir_ / "read-only") << "kept";
  fs::permissions(dir_ / "read-only", fs::perms(0444));
  struct Case {
    const char* name;
    Kind kind;
    const char* message;
  };
  std::vector<Case> cases = {
      {"to-device", Kind::NotRegular, "not a regular file"},
      {"null", Kind::NotRegular, "not a regular file"},
      {"dir", Kind::NotRegular, "Is a directory (os error 21)"},
      {"to-dir", Kind::NotRegular, "Is a directory (os error 21)"},
      {"fifo", Kind::NotRegular, "not a regular file"},
      {"loop-a", Kind::Io, "Too many levels of symbolic links (os error 40)"},
      {"to-missing-folder", Kind::Missing, "No such file or directory (os error 2)"},
  };
  // Permissions do not bind root.
  if (::geteuid() != 0) cases.push_back({"read-only", Kind::Io, "Permission denied (os error 13)"});
  for (const auto& c : cases) {
    auto replaced = replace_file(dir_ / c.name, "new");
    ASSERT_FALSE(replaced) << c.name;
    EXPECT_EQ(replaced.error().kind, c.kind) << c.name;
    EXPECT_EQ(replaced.error().message, c.message) << c.name;
  }
  EXPECT_EQ(mode_of(dir_ / "null") & S_IFMT, node_type) << (device ? "device" : "FIFO");
  EXPECT_TRUE(fs::is_symlink(dir_ / "to-device"));
  EXPECT_TRUE(fs::is_empty(dir_ / "dir"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(read(dir_ / "read-only"), "kept");
  EXPECT_EQ(leftovers(), 0);
}

// Where the program ends, with a replacement and a write in place under way. It runs in a
// child of this test, which it leaves unable to write files.
int end_during_writes(const fs::path& dir) {
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const auto temporaries = [&dir] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      n += entry.path().filename().string().find(".tmp-") != std::string::npos;
    }
    return n;
  };
  // 128 << 20 is 134217728 bytes, enough that both writes are still running when the end is
  // requested.
  const std::string big(128 << 20, 'n');
  std::ofstream(dir / "replaced") << "old";
  std::ofstream(dir / "linked") << "old";
  // Another name for the file: it is written in place.
  fs::create_hard_link(dir / "linked", dir / "other-name");
  // A default std::expected<void, E> holds a value, so these read as success until their thread
  // assigns them; they are read only after join.
  std::expected<void, FileError> replaced, in_place;
  std::atomic<bool> replacing_ended{false}, writing_ended{false};
  std::thread replacing([&] {
    replaced = replace_file(dir / "replaced", big);
    replacing_ended = true;
  });
  std::thread writing([&] {
    in_place = replace_file(dir / "linked", big);
    writing_ended = true;
  });
  // Both are under way once their bytes start to land, or they have ended (a failed write is
  // told by the checks below).
  while (!replacing_ended && temporaries() == 0 && read(dir / "replaced") == "old") {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // "old" is 3 bytes, so a size above 3 shows that new bytes have begun to land.
  while (!writing_ended && fs::file_size(dir / "linked") <= 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // After this returns, no temporary may remain, the replaced file must hold either its old or its
  // whole new content, and the write in place must be complete.
  end_file_writes(std::chrono::seconds(120));
  int failed = 0;
  const auto check = [&failed](bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", what);
    failed = 1;
  };
  check(temporaries() == 0, "a temporary file is left");
  const std::string after = read(dir / "replaced");
  check(after == "old" || after == big, "the replaced file is neither the old nor the new content");
  check(read(dir / "linked") == big, "the write in place was not waited for");
  replacing.join();
  writing.join();
  // The replacement may either finish or be cancelled, but it must report success exactly when its
  // file holds the new content.
  check(replaced.has_value() == (read(dir / "replaced") == big), "the replacement's answer does not match its file");
  check(replaced || replaced.error().message == "Operation canceled (os error 125)", "unexpected failure");
  check(temporaries() == 0, "a temporary file is left once the writer gave up");
  // Any replacement begun after the end must be refused with the cancel error and must create
  // nothing.
  auto later = replace_file(dir / "later", "x");
  check(!later && later.error().message == "Operation canceled (os error 125)" && !fs::exists(dir / "later"),
        "a write started after the end");
  // This child's own folder: the test's clean-up runs only in the parent.
  fs::remove_all(dir);
  return failed;
}

TEST_F(SmallFile, TheEndRemovesNewFilesAndWaitsForWritesInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe death-test style re-runs the test binary to get the child, which suits a child
  // that starts threads; _Exit skips static destructors and atexit handlers, and an exit code of 0
  // means every check passed.
  EXPECT_EXIT(std::_Exit(end_during_writes(dir_)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wexel
