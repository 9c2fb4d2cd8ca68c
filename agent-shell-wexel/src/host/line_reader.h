#pragma once

#include <expected>
#include <optional>
#include <string>

/// Splits what a file descriptor delivers into lines: a line ends at "\n", which is removed
/// together with one "\r" before it, and a last line without "\n" is delivered at the end.
/// Every line must be valid UTF-8. The reader does not own the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  /// The next line; empty at the end of the output; an error text when a read fails or the
  /// line is not UTF-8 ("stream did not contain valid UTF-8").
  std::expected<std::optional<std::string>, std::string> next();

 private:
  int fd_;
  std::string buffer_;
  bool at_end_ = false;
};
