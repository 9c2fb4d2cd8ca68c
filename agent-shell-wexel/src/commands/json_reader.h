#pragma once
// Reads typed values out of page-supplied JSON and words every refusal the way the page
// expects it ("invalid type: boolean `true`, expected f64" and the like). The texts are part
// of the page contract: keep them byte for byte.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::json_reader {

using Json = nlohmann::json;

/// "invalid type: {found}, expected {expected}".
std::string invalid_type(const Json& found, std::string_view expected);

/// A number; an integer is taken as a floating-point number.
std::expected<double, std::string> read_f64(const Json& value);
std::expected<std::string, std::string> read_string(const Json& value);
/// As read_string, the text taken out of `value` rather than copied (a large argument is then
/// held once).
std::expected<std::string, std::string> take_string(Json&& value);
/// null means no value.
std::expected<std::optional<std::string>, std::string> read_optional_string(const Json& value);
/// A JSON integer from 0 to 4294967295; a fraction or an exponent is a wrong type.
std::expected<std::uint32_t, std::string> read_u32(const Json& value);

/// Reads a record given as an object (known keys, others ignored) or as an array holding
/// exactly its fields in order. `read_field(index, value)` converts one present value and
/// returns a refusal text on failure.
struct RecordShape {
  std::string_view name;  ///< e.g. "SaveTextFileOptions"
  std::vector<std::string_view> fields;
  std::vector<bool> optional;  ///< per field: may be absent from the object form
};

template <class J, class ReadField>  // J: Json or const Json, as read_field takes it
std::expected<void, std::string> read_record(J& value, const RecordShape& shape, ReadField read_field);

/// "struct SaveTextFileOptions with 3 elements" (1 element, 2 elements, ...).
std::string record_length_text(const RecordShape& shape);

// ---- implementation of the template

template <class J, class ReadField>
std::expected<void, std::string> read_record(J& value, const RecordShape& shape, ReadField read_field) {
  const std::size_t count = shape.fields.size();
  if (value.is_object()) {
    // Present keys are converted in the object's key order first; absence is checked after,
    // in record order.
    std::vector<bool> seen(count, false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t index = 0;
      while (index < count && shape.fields[index] != it.key()) ++index;
      if (index == count) continue;
      if (auto read = read_field(index, it.value()); !read) return read;
      seen[index] = true;
    }
    for (std::size_t index = 0; index < count; ++index) {
      const bool may_miss = index < shape.optional.size() && shape.optional[index];
      if (!seen[index] && !may_miss) {
        return std::unexpected("missing field `" + std::string(shape.fields[index]) + "`");
      }
    }
    return {};
  }
  if (value.is_array()) {
    for (std::size_t index = 0; index < count; ++index) {
      if (index >= value.size()) {
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                               record_length_text(shape));
      }
      if (auto read = read_field(index, value[index]); !read) return read;
    }
    if (value.size() > count) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return {};
  }
  return std::unexpected(invalid_type(value, "struct " + std::string(shape.name)));
}

}  // namespace shell::json_reader
