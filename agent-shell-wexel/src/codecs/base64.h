#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::base64 {

/// 4 * ceil(n / 3) characters for n bytes.
std::string encode(std::span<const std::uint8_t> bytes);

/// Strict decoding: padding to a multiple of four characters, zero unused bits in the last
/// symbol, no whitespace or any other character. The refusals name the first fault:
/// "Invalid symbol {byte}, offset {index}.", "Invalid last symbol {byte}, offset {index}.",
/// "Invalid input length: {n}" or "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace shell::base64
