#pragma once
// Strict JSON text reader for everything Python hands to the module.
//
// The reader keeps the three kinds of number apart (non-negative integer,
// negative integer, double), because the lenient record readers take integers
// only from numbers written as integers. Objects keep their insertion order.
// A fault is described as "{what} at line {line} column {column}", the form
// that run_turn raises and the callback adapters quote.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostine::bridge {

using Json = nlohmann::ordered_json;

struct JsonParseError {
  std::string what;   // e.g. "EOF while parsing a value"
  std::size_t line;   // 1-based
  std::size_t column; // bytes of the line up to and including the fault; 0 at an empty line's end
  /// "{what} at line {line} column {column}"
  [[nodiscard]] std::string to_string() const;
};

/// Appends the UTF-8 encoding of one code point (lone surrogates included, as JSON
/// text and Python strs may carry them).
void append_utf8(std::string& out, std::uint32_t cp);

/// Parses one whole JSON document; anything but whitespace after it is a fault.
[[nodiscard]] std::expected<Json, JsonParseError> parse_json(std::string_view text);

} // namespace ostine::bridge
