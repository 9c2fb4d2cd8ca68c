/*
 * Tests installing and unpacking update packages, which are gzip-compressed tar archives that
 * make_archive builds in memory from a list of entries. Each test gets a fresh directory holding
 * an old install tree, with a program, a resource and the .install-tree marker, plus an empty
 * scratch directory. install must swap the whole tree for the archive's contents. On any refused
 * or unreadable package it must leave the old tree as it was, with nothing left beside it. unpack
 * is checked for keeping links that point inside its target.
 */
#include "wexel/updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One archive entry. With hardlink set, content names the entry it links to and the entry carries
// no data.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;  ///< file contents, or the target of a link
  bool hardlink = false;
};

// A gzip-compressed tar archive in memory.
std::vector<std::uint8_t> make_archive(const std::vector<Entry>& entries) {
  // A fixed 1 MiB buffer. libarchive writes into it and stores the number of bytes used, and the
  // vector is cut to that size at the end.
  std::vector<std::uint8_t> out(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  // Written as restricted pax and gzip-compressed, the package form that install and unpack read.
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.hardlink) {
      // A hard link is written as a regular file whose header names its target.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.content.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content.c_str());
      // The size is set only for regular files and must equal the data written below.
      if (e.type == AE_IFREG) archive_entry_set_size(entry, la_int64_t(e.content.size()));
    }
    // Directories and any name ending in "app" get 0755, so the packaged program is executable,
    // and everything else gets 0644.
    archive_entry_set_perm(entry, e.type == AE_IFDIR || e.name.ends_with("app") ? 0755 : 0644);
    archive_write_header(a, entry);
    // Links and directories carry no data.
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip stream, and only then is used final.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so neither tests nor parallel runs share a
    // directory.
    root_ = fs::temp_directory_path() / ("package-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an aborted earlier run left under the same name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "tree" / "resources");
    std::ofstream(root_ / "tree" / "app") << "old program";
    // The old program is made executable, as in a real install.
    fs::permissions(root_ / "tree" / "app", fs::perms::owner_all);
    std::ofstream(root_ / "tree" / "resources" / "old.txt") << "old resource";
    // This empty marker is what lets install treat the directory as a replaceable install tree.
    std::ofstream(root_ / "tree" / ".install-tree");
    fs::create_directories(root_ / "scratch");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Entries beside the tree (anything but "tree" and "scratch" is a leftover).
  std::vector<std::string> beside() const {
    // Sorted, so the comparison with {"scratch", "tree"} does not depend on directory order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Checks that the old files are unchanged and that nothing was left beside the tree.
  void expect_old_tree_whole() const {
    EXPECT_EQ(read_file(root_ / "tree" / "app"), "old program");
    EXPECT_EQ(read_file(root_ / "tree" / "resources" / "old.txt"), "old resource");
    EXPECT_EQ(beside(), (std::vector<std::string>{"scratch", "tree"}));
  }

  fs::path root_;
};

// A valid package: program, marker, a resource, a relative symbolic link to it and a hard link to
// it, all inside the tree.
const std::vector<Entry> kGood = {
    {"./", AE_IFDIR, ""},
    {"./app", AE_IFREG, "new program"},
    {"./.install-tree", AE_IFREG, ""},
    {"./resources/", AE_IFDIR, ""},
    {"./resources/new.txt", AE_IFREG, "new resource"},
    {"./resources/link", AE_IFLNK, "../resources/new.txt"},
    {"./resources/copy", AE_IFREG, "./resources/new.txt", true},
};

TEST_F(PackageTest, InstallSwapsInTheNewTree) {
  // The last argument names the executable that the package must contain.
  auto done = wexel::package::install(make_archive(kGood), root_ / "tree", "app");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(root_ / "tree" / "app"), "new program");
  // Reading through both links gives the new resource, so both were recreated pointing inside the
  // new tree.
  EXPECT_EQ(read_file(root_ / "tree" / "resources" / "link"), "new resource");
  EXPECT_EQ(read_file(root_ / "tree" / "resources" / "copy"), "new resource");
  // old.txt is gone, so the tree is replaced whole rather than merged.
  EXPECT_FALSE(fs::exists(root_ / "tree" / "resources" / "old.txt"));
  // The 0755 mode from the archive survives, keeping the program executable.
  EXPECT_TRUE((fs::status(root_ / "tree" / "app").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(beside(), (std::vector<std::string>{"scratch", "tree"}));
}

TEST_F(PackageTest, EntriesLeavingTheTreeRefuseThePackage) {
  struct Case {
    const char* what;
    Entry entry;
  };
  // Each case adds one bad entry to the good package. For example, from resources, ../../evil
  // climbs past the tree into root_.
  const Case cases[] = {
      {"absolute name", {"/tmp/evil", AE_IFREG, "x"}},
      {"parent component", {"../evil", AE_IFREG, "x"}},
      {"parent deeper down", {"resources/../../evil", AE_IFREG, "x"}},
      {"absolute link", {"resources/etc", AE_IFLNK, "/etc"}},
      {"link climbing out", {"resources/up", AE_IFLNK, "../../evil"}},
      {"link to the parent", {"up", AE_IFLNK, ".."}},
      {"hard link out", {"resources/hard", AE_IFREG, "../evil", true}},
      {"device file", {"resources/dev", AE_IFCHR, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries = kGood;
    entries.push_back(c.entry);
    // One bad entry refuses the whole package, even though every other entry is valid.
    auto done = wexel::package::install(make_archive(entries), root_ / "tree", "app");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("package entry"), std::string::npos) << done.error();
    expect_old_tree_whole();
    // A refused entry must leave no file at the place it pointed to.
    EXPECT_FALSE(fs::exists(root_ / "evil"));
  }
}

TEST_F(PackageTest, AFailedInstallLeavesTheOldTreeWhole) {
  auto archive = make_archive(kGood);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // Each byte string fails at a different stage: an archive without the app entry, one without the
  // marker, half of a valid archive, four bytes that are no archive, and an archive with no
  // entries.
  const Case cases[] = {
      {"no executable", make_archive({{"resources/new.txt", AE_IFREG, "x"}, {".install-tree", AE_IFREG, ""}}),
       "holds no executable app"},
      {"no marker", make_archive({{"app", AE_IFREG, "x"}}), "the package is not an install tree"},
      {"truncated", std::vector<std::uint8_t>(archive.begin(), archive.begin() + archive.size() / 2),
       "cannot read the package"},
      {"not an archive", {'n', 'o', 'p', 'e'}, "cannot read the package"},
      {"empty archive", make_archive({}), "the package is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = wexel::package::install(c.bytes, root_ / "tree", "app");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
    expect_old_tree_whole();
  }
}

TEST_F(PackageTest, ADirectoryWithoutTheMarkerIsNeverReplaced) {
  // Without the marker, the existing directory must not be replaced, even by a valid package.
  fs::remove(root_ / "tree" / ".install-tree");
  auto done = wexel::package::install(make_archive(kGood), root_ / "tree", "app");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("is not an install tree"), std::string::npos) << done.error();
  EXPECT_EQ(read_file(root_ / "tree" / "app"), "old program");
  EXPECT_EQ(beside(), (std::vector<std::string>{"scratch", "tree"}));
}

TEST_F(PackageTest, UnpackKeepsLinksThatStayInside) {
  // From a/b, ../../a/b/c climbs to the scratch root and back down, and "." in a/self names its
  // own directory, so both links stay inside.
  auto done = wexel::package::unpack(
      make_archive({{"a/b/c", AE_IFREG, "deep"}, {"a/b/up", AE_IFLNK, "../../a/b/c"}, {"a/self", AE_IFLNK, "."}}),
      root_ / "scratch");
  ASSERT_TRUE(done) << done.error();
  // Reading through the link reaches the file's content.
  EXPECT_EQ(read_file(root_ / "scratch" / "a" / "b" / "up"), "deep");
}

}  // namespace
