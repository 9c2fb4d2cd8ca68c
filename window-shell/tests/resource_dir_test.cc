/*
 * Checks how find_resource_dir picks the resource directory: a non-empty environment value wins,
 * and otherwise the resources directory beside the executable is used. Absent or non-directory
 * paths give an error, and a relative value comes back absolute.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "wexel/app.h"

namespace wexel {
namespace {

namespace fs = std::filesystem;

TEST(ResourceDir, EnvironmentFirstThenBesideTheExecutable) {
  const fs::path root = fs::temp_directory_path() / ("wexel-resources-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin" / "resources");
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "a-file") << "x";
  // The executable is never created, and only its directory is used.
  const fs::path exe = root / "bin" / "vellmar-agent";

  EXPECT_EQ(find_resource_dir(nullptr, exe).value(), (root / "bin" / "resources").string());
  EXPECT_EQ(find_resource_dir("", exe).value(), (root / "bin" / "resources").string());  // empty = unset
  EXPECT_EQ(find_resource_dir((root / "elsewhere").c_str(), exe).value(), (root / "elsewhere").string());

  // A named but absent directory is an error and does not fall back to the directory beside the
  // executable.
  auto missing = find_resource_dir((root / "nope").c_str(), exe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "resource directory " + (root / "nope").string() + " is not a directory");
  // A path to a regular file is refused like an absent one.
  EXPECT_FALSE(find_resource_dir((root / "a-file").c_str(), exe));
  EXPECT_FALSE(find_resource_dir(nullptr, root / "elsewhere" / "prog"));  // no resources beside it

  // A relative directory comes back absolute: the host starts in another working directory.
  const fs::path saved = fs::current_path();
  // The working directory changes only so that "elsewhere" resolves against root, and it is
  // restored before cleanup.
  fs::current_path(root);
  EXPECT_EQ(find_resource_dir("elsewhere", exe).value(), (root / "elsewhere").string());
  fs::current_path(saved);
  fs::remove_all(root);
}

}  // namespace
}  // namespace wexel
