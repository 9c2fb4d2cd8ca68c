/*
 * Serializes a Json tree to text in one of two styles chosen by a formatter type. write_value
 * recurses over arrays and objects, sends strings through append_json_string and floats through
 * append_json_double, and takes its separators from the Formatter. append_json_double prints the
 * shortest round-trip digits in fixed notation for decimal exponents -5 to 15 and in scientific
 * form otherwise, always marking the value as a float.
 */
#include "json_py.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ostine::agent {
namespace {

// Formatter supplies element_separator and key_separator; everything else is shared by both
// styles.
template <typename Formatter>
void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned: {
      // Twenty-four bytes hold any 64-bit integer in decimal, sign included.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get_ref<const Json::number_unsigned_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get_ref<const Json::number_integer_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      append_json_double(out, value.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::binary:
      // Never produced by the module's readers; written as an empty array.
      out += "[]";
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += Formatter::element_separator;
        first = false;
        write_value<Formatter>(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Members are written in the object's own iteration order; nothing is sorted here.
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += Formatter::element_separator;
        first = false;
        append_json_string(out, key);
        out += Formatter::key_separator;
        write_value<Formatter>(out, member);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_json(std::string& out, const Json& value, JsonStyle style) {
  if (style == JsonStyle::Python)
    write_value<PythonFormatter>(out, value);
  else
    write_value<CompactFormatter>(out, value);
}

std::string to_compact_json(const Json& value) {
  std::string out;
  write_value<CompactFormatter>(out, value);
  return out;
}

std::string to_python_json(const Json& value) {
  std::string out;
  write_value<PythonFormatter>(out, value);
  return out;
}

void append_json_double(std::string& out, double value) {
  // NaN and the infinities have no JSON form and are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero is handled apart so its sign shows: negative zero gives "-0.0".
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]X".
  char buf[64];
  // Scientific format without a precision yields the shortest digits that read back to the same
  // double.
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  digits.reserve(20);
  // The mantissa digits are gathered without the point and stripped of trailing zeros; "1.50e+02"
  // would give "15" with exponent 2.
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  {
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars rejects a leading '+', so it is removed first.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  }
  const int n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    // Integral values: digits "15", exponent 2, n 2 gives "15", one "0", then ".0": "150.0".
    if (exponent >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
      out += ".0";
    } else if (exponent >= 0) {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // Outside the range: 1.5e20 gives "1.5e+20" and 1e-7 gives "1e-7"; the exponent is not padded.
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  char exp_buf[8];
  auto r = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exponent < 0 ? -exponent : exponent);
  out.append(exp_buf, r.ptr);
}

}  // namespace ostine::agent
