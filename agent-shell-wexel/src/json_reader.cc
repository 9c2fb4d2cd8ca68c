/*
 * Turns JSON values into the text of type and value errors and reads typed values out of them.
 * Each reader answers either the value or an error text of the form "invalid type: <description>,
 * expected <what>". `describe` builds the description from the value's stored kind, and uses
 * `debug_quoted` for strings and `float_text` for floats. `read_optional_string` builds on
 * `read_string`, and `read_u32` adds range checks on top of the type check.
 */
#include "json_reader.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>

namespace shell::json_reader {
namespace {

// A string as a debug rendering shows it: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Bytes are taken as unsigned, so bytes at or above 0x80 compare above 0x20 and pass through
  // unchanged, which keeps multibyte UTF-8 sequences intact.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A float in plain decimal notation, always with a decimal point ("100.0", "1.5").
std::string float_text(double value) {
  char buf[400];
  // The fixed format writes no exponent. If `to_chars` fails, the text falls back to
  // `std::to_string`.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(value);
  // A whole number such as 100 prints as "100", so ".0" is added to make "100.0". Infinities and
  // NaN are left as printed.
  if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Signed and unsigned integers are stored as separate kinds. Reading each one with its own
    // type keeps values above the int64 maximum exact.
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    // Arrays and objects are named by their kind only; their contents are not shown.
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "map";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::expected<double, std::string> read_f64(const Json& value) {
  // Any number kind, integer or float, is accepted and converted to double; for example, 3 becomes
  // 3.0.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

std::expected<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Json& value) {
  // Null gives an empty optional. Any other non-string fails with `read_string`'s error, which
  // says "expected a string".
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_string(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::uint32_t, std::string> read_u32(const Json& value) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    // For example, 4294967296 fails with "invalid value: integer `4294967296`, expected u32".
    if (n > max) return std::unexpected("invalid value: " + describe(value) + ", expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    // Negative integers fail as a bad value, not a bad type. Floats, even 1.0, fall through to the
    // type error below.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected("invalid value: " + describe(value) + ", expected u32");
    }
    return static_cast<std::uint32_t>(n);
  }
  return std::unexpected(invalid_type(value, "u32"));
}

std::string record_length_text(const RecordShape& shape) {
  const auto n = shape.fields.size();
  // Exactly one field reads "with 1 element"; zero fields read "with 0 elements".
  return "struct " + std::string(shape.name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace shell::json_reader
