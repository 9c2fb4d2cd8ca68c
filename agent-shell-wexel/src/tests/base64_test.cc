/*
 * Tests the base64 codec. One table of inputs checks decoding, with each rejected input mapped to
 * the exact error text for its first fault. A loop then encodes buffers of every length from 0 to
 * 299. It checks the encoded size and that decoding returns the same bytes.
 */
#include <gtest/gtest.h>

#include "codecs/base64.h"

namespace shell {
namespace {

std::string decoded_or_error(std::string_view text) {
  auto out = base64::decode(text);
  // Flattens success and failure into one string, so a single EXPECT_EQ per case can compare
  // either decoded bytes or the error text.
  return out ? std::string(out->begin(), out->end()) : "error: " + out.error();
}

TEST(Base64, StrictDecodingNamesTheFirstFault) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"data:image/png;base64,QUJD", "error: Invalid symbol 58, offset 4."},
      {"QUJD\n", "error: Invalid symbol 10, offset 4."},
      {"QU JD", "error: Invalid symbol 32, offset 2."},
      {"QUJD-_==", "error: Invalid symbol 45, offset 4."},
      {"QR==", "error: Invalid last symbol 82, offset 1."},
      {"QUJ=", "error: Invalid last symbol 74, offset 2."},
      {"Q", "error: Invalid input length: 1"},
      {"QUJDR", "error: Invalid input length: 5"},
      {"QQ", "error: Invalid padding"},
      {"QUI", "error: Invalid padding"},
      {"QQ=", "error: Invalid padding"},
      {"=", "error: Invalid symbol 61, offset 0."},
      {"Q===", "error: Invalid symbol 61, offset 1."},
      {"QQ==QUJD", "error: Invalid symbol 61, offset 2."},
      {"QQ=A", "error: Invalid symbol 61, offset 2."},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_or_error(c.input), c.expected) << c.input;
}

TEST(Base64, EncodeRoundTripsEveryTailLength) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 300; ++n) {
    const std::string text = base64::encode(bytes);
    // Padded length: 4 output characters per started 3-byte group, for example 4 bytes give
    // 4*((4+2)/3) = 8 characters.
    EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
    // The byte is appended after the check, so the first pass encodes an empty buffer; casting
    // n*37+11 wraps past 255 and varies the byte values.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace shell
