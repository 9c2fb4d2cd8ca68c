#pragma once
// The desktop program's strict JSON reading: one value, optional surrounding whitespace, no
// key given twice in one object, and typed access with the reader's messages.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace runner_json {

/// Parses `text` as exactly one JSON value. Trailing text, invalid UTF-8 and a key given
/// twice in one object ("duplicate field `{}`") are errors, except in the object that is the
/// value of the top-level key `map_key`: a map whose repeated key counts with its last value.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text, std::string_view map_key = {});

/// The string at `key` of `object`: "missing field `{}`" when absent, an "invalid type"
/// text when it is not a string.
std::expected<std::string, std::string> required_string(const nlohmann::json& object, const char* key);

/// The string at `key`, nothing when absent or null, an "invalid type" text otherwise.
std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& object,
                                                                       const char* key);

}  // namespace runner_json
