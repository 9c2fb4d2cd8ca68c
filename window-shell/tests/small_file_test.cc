#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "wexel/small_file.h"

namespace wexel {
namespace {

namespace fs = std::filesystem;

class SmallFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("small-file-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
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
    auto read = read_small_file(dir_ / c.name, 1024);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
    EXPECT_EQ(read.error().message, c.message) << c.name;
  }
  EXPECT_TRUE(read_small_file(dir_ / "big.json", 1025));
}

}  // namespace
}  // namespace wexel
