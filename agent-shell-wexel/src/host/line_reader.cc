/*
 * Buffers reads from the descriptor in chunks of up to 4096 bytes and hands out one line per
 * next() call, searching for a newline only among bytes not yet searched.
 */
#include "line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "text.h"

std::expected<std::optional<std::string>, std::string> LineReader::next() {
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t newline = buffer_.find('\n', scanned);
    std::string line;
    if (newline != std::string::npos) {
      line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (line.ends_with('\r')) line.pop_back();
    } else if (at_end_) {
      if (buffer_.empty()) return std::optional<std::string>{};
      line = std::move(buffer_);
      buffer_.clear();
    } else {
      // Bytes already buffered hold no newline, so the next search starts after them; a zero-byte
      // read sets at_end_ so the loop then delivers the remainder.
      scanned = buffer_.size();
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::system_category().message(errno));
      }
      if (n == 0) at_end_ = true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (!host_text::is_valid_utf8(line)) return std::unexpected("stream did not contain valid UTF-8");
    return std::optional<std::string>{std::move(line)};
  }
}
