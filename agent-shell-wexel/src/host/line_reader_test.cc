#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "line_reader.h"
#include "process.h"

namespace {

/// Feeds `chunks` one write at a time into a pipe and collects what the reader makes of it:
/// each line, then "<end>" or "<error: text>".
std::vector<std::string> read_all(std::vector<std::string> chunks) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  std::thread writer([fd = fds[1], chunks] {
    for (const std::string& chunk : chunks) EXPECT_EQ(::write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
    ::close(fd);
  });
  std::vector<std::string> seen;
  LineReader reader(read_end.get());
  for (;;) {
    auto line = reader.next();
    if (!line) {
      seen.push_back("<error: " + line.error() + ">");
      break;
    }
    if (!*line) {
      seen.push_back("<end>");
      break;
    }
    seen.push_back(**line);
  }
  writer.join();
  return seen;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsLinesAcrossWrites) {
  EXPECT_EQ(read_all({"a\r\nb", "c\n\nd\r\r\n", "tail"}), (Lines{"a", "bc", "", "d\r", "tail", "<end>"}));
  EXPECT_EQ(read_all({"only\n"}), (Lines{"only", "<end>"}));
  EXPECT_EQ(read_all({}), (Lines{"<end>"}));
  EXPECT_EQ(read_all({"\xe4\xbd", "\xa0\xe5\xa5\xbd\n"}), (Lines{"\xe4\xbd\xa0\xe5\xa5\xbd", "<end>"}));
}

TEST(LineReader, RefusesLinesThatAreNotUtf8) {
  const Lines bad = {"ok", "<error: stream did not contain valid UTF-8>"};
  EXPECT_EQ(read_all({"ok\n\xff\nnever\n"}), bad);
  EXPECT_EQ(read_all({"ok\n\xc0\xaf\n"}), bad);          // overlong "/"
  EXPECT_EQ(read_all({"ok\n\xed\xa0\x80\n"}), bad);      // surrogate
  EXPECT_EQ(read_all({"ok\n\xf4\x90\x80\x80\n"}), bad);  // above U+10FFFF
  EXPECT_EQ(read_all({"ok\ncut \xe4\xbd"}), bad);        // sequence cut by the end
}

}  // namespace
