/*
 * Encodes through libsodium's original-variant Base64 encoder and decodes with a strict decoder of
 * its own, built on a 256-entry lookup table. decode reads every complete four-character group
 * except the last as plain symbols. It then checks the tail (the last group, or the one to three
 * characters left over) for padding and for stray bits in its last symbol. Each refusal names the
 * first offending offset.
 */
#include "codecs/base64.h"

#include <array>

#include <sodium.h>

namespace shell::base64 {
namespace {

// No alphabet index reaches this value, since indices run from 0 to 63, so it can mark every other
// byte.
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

// Built at compile time: every byte maps to kInvalid except the 64 alphabet characters, which map
// to their position, so 'A' is 0 and '/' is 63.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = std::uint8_t(i);
  return table;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  const std::size_t length = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(length, '\0');  // includes the terminating NUL
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // libsodium's length counts a terminating NUL, which is dropped after encoding; 2 bytes give a
  // length of 5 and a 4-character result.
  out.resize(length - 1);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  // A stray last character (a line feed, say) is named before anything else.
  if (rem == 1 && in[n - 1] != kPad && kTable[in[n - 1]] == kInvalid) return std::unexpected(invalid_symbol(n - 1, in[n - 1]));

  // Every complete group but the last is plain symbols; padding may only end the text.
  std::size_t body = n - rem;
  // With no leftover characters, the last complete group is moved to the tail, since only it may
  // carry padding; "QQ==" leaves a body of 0 and a four-character tail.
  if (rem == 0 && body >= 4) body -= 4;
  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = kTable[in[i + k]];
      if (v == kInvalid) return std::unexpected(invalid_symbol(i + k, in[i + k]));
      group = group << 6 | v;
    }
    out.push_back(std::uint8_t(group >> 16));
    out.push_back(std::uint8_t(group >> 8));
    out.push_back(std::uint8_t(group));
  }

  // The tail: up to four characters, symbols then padding.
  std::uint8_t morsels[4] = {};
  std::size_t symbols = 0, padding = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    const unsigned char c = in[body + k];
    if (c == kPad) {
      // Padding in either of the first two places of the tail is refused at its own offset,
      // because one byte needs two symbols.
      if (k < 2) return std::unexpected(invalid_symbol(body + k, c));
      if (padding == 0) first_pad = k;
      ++padding;
      continue;
    }
    // A symbol after padding is reported at the first '=', not at itself.
    if (padding > 0) return std::unexpected(invalid_symbol(body + first_pad, kPad));
    const std::uint8_t v = kTable[c];
    if (v == kInvalid) return std::unexpected(invalid_symbol(body + k, c));
    last_symbol = c;
    morsels[symbols++] = v;
  }
  // Unpadded tails fail the padding check below, so "QQ" is refused as invalid padding while
  // "QQ==" passes.
  if (n > 0 && symbols < 2) return std::unexpected("Invalid input length: " + std::to_string(body + symbols));
  if ((symbols + padding) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  // Only empty input gets here with no tail symbols, and it decodes to no bytes.
  if (symbols == 0) return out;

  // Symbols are packed from the top of a 32-bit word. "QQ==" gives 0x41000000 and one byte, and
  // the mask 0x00FFFFFF finds nothing, so the result is 0x41. "QR==" sets bit 20 and is refused.
  const std::uint32_t bits = std::uint32_t(morsels[0]) << 26 | std::uint32_t(morsels[1]) << 20 |
                             std::uint32_t(morsels[2]) << 14 | std::uint32_t(morsels[3]) << 8;
  const std::size_t bytes = symbols * 6 / 8;
  const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
  if (bits & unused) {
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(body + symbols - 1) + ".");
  }
  for (std::size_t k = 0; k < bytes; ++k) out.push_back(std::uint8_t(bits >> (24 - 8 * k)));
  return out;
}

}  // namespace shell::base64
