/*
 * Typed readers for page-supplied JSON that give a value or the refusal text the page expects,
 * worded through invalid_type and wexel::json::describe.
 */
#include "commands/json_reader.h"

#include <limits>

#include "wexel/json.h"

namespace shell::json_reader {
std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + wexel::json::describe(found) + ", expected " + std::string(expected);
}

std::expected<double, std::string> read_f64(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

std::expected<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Moves the string out of value's own storage, leaving value holding a moved-from string, so the
// caller must have given the value up.
std::expected<std::string, std::string> take_string(Json&& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::move(value.get_ref<std::string&>());
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Json& value) {
  // null is accepted as no value before the string check, so only other types are refused.
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_string(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::uint32_t, std::string> read_u32(const Json& value) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  // The unsigned case is tested first: nlohmann stores a non-negative parsed integer as unsigned,
  // and reading a huge one as int64_t would wrap. For example, 4294967296 fails here, -1 fails in
  // the next branch, and 1.5 is refused as a wrong type.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max) return std::unexpected("invalid value: " + wexel::json::describe(value) + ", expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected("invalid value: " + wexel::json::describe(value) + ", expected u32");
    }
    return static_cast<std::uint32_t>(n);
  }
  return std::unexpected(invalid_type(value, "u32"));
}

std::string record_length_text(const RecordShape& shape) {
  const auto n = shape.fields.size();
  // One field gives "with 1 element"; three give "with 3 elements".
  return "struct " + std::string(shape.name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace shell::json_reader
