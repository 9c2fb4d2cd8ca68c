/*
 * Turns an OS error number into readable text that ends with the number itself, and clips text to
 * a count of characters after invalid UTF-8 has been replaced.
 */
#include "wexel/text.h"

#include <system_error>

#include "wexel/utf8.h"

namespace wexel {

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string clip_text(std::string_view text, std::size_t max_chars) {
  std::string valid = lossy_utf8(text);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;  // inside a character
    // With max_chars 3 and "abcd", a, b and c are counted and the cut falls before d, giving
    // "abc…".
    if (characters == max_chars) return valid.substr(0, i) + "…";
    ++characters;
  }
  return valid;
}

}  // namespace wexel
