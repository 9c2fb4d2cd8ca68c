/*
 * Checks that CmdOrCtrl+Key texts become GTK accelerators, with symbol keys spelt by name, and
 * that unknown parts or empty text give no value.
 */
#include <gtest/gtest.h>

#include "wexel/menu.h"

namespace wexel {
namespace {

TEST(MenuAccelerator, TextsBecomeGtkAccelerators) {
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+N", "<Control>n"},          {"CmdOrCtrl+=", "<Control>equal"},
      {"CmdOrCtrl+Shift+=", "<Control><Shift>equal"}, {"CmdOrCtrl+-", "<Control>minus"},
      {"CmdOrCtrl+0", "<Control>0"},          {"CmdOrCtrl++", "<Control>plus"},
      {"Alt+F4", "<Alt>F4"},                  {"Ctrl+Shift+Esc", "<Control><Shift>Escape"},
  };
  // value_or keeps a refused text from being dereferenced and shows it as the mismatch "error".
  for (auto [text, gtk] : cases) EXPECT_EQ(gtk_accelerator(text).value_or("error"), gtk) << text;
  EXPECT_FALSE(gtk_accelerator("Hyper+N"));
  EXPECT_FALSE(gtk_accelerator("CmdOrCtrl+NoSuchKey"));
  EXPECT_FALSE(gtk_accelerator(""));
}

}  // namespace
}  // namespace wexel
