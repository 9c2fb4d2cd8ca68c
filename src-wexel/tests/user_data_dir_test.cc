#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "user_data_dir.h"
#include "wexel/home_dir.h"

namespace appctx {
namespace {

namespace fs = std::filesystem;

TEST(UserDataDir, TheVariableWinsThenTheHome) {
  EXPECT_EQ(user_data_dir("/data", fs::path("/home/u"), ".ostine").value(), fs::path("/data"));
  EXPECT_EQ(user_data_dir("", fs::path("/home/u"), ".ostine").value(), fs::path(""));
  EXPECT_EQ(user_data_dir(nullptr, fs::path("/home/u"), ".ostine").value(), fs::path("/home/u/.ostine"));
  EXPECT_EQ(user_data_dir(nullptr, std::nullopt, ".ostine").error(), "unknown path");
}

TEST(UserDataDir, AnEmptyOrUnsetHomeFallsBackToTheAccount) {
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const DesktopConfig config("ostine", "Ostine", ".ostine");
  ::unsetenv("VELLMAR_USER_DATA_DIR");
  for (const char* home : {"", static_cast<const char*>(nullptr)}) {
    if (home) ::setenv("HOME", home, 1); else ::unsetenv("HOME");
    EXPECT_EQ(wexel::home_dir(), fs::path(account->pw_dir));
    EXPECT_EQ(user_data_dir(config).value(), fs::path(account->pw_dir) / ".ostine");
  }
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(user_data_dir(config).value(), fs::path("/home/someone/.ostine"));
}

}  // namespace
}  // namespace appctx
