// Exact JSON text writers of the native module.
//
// Two forms share one writer and differ only in their separators:
//   compact       ","  and ":"   - every JSON text that crosses the Python boundary;
//   Python-style  ", " and ": "  - the content of tool messages (what the model reads).
// Both write object members in insertion order, escape only the quotation mark, the
// reverse solidus and control characters, and write doubles in the shortest form that
// reads back exactly (1.0, 1e-6, 1e+16, ...). A NaN or infinity is written as null.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_escape.h"

namespace ostine::agent {

/// The module's JSON value: objects keep their insertion order; numbers keep their kind
/// (unsigned integer, signed integer, double).
using Json = nlohmann::ordered_json;

/// Separators of the compact form.
struct CompactFormatter {
  static constexpr std::string_view element_separator = ",";
  static constexpr std::string_view key_separator = ":";
};

/// Separators of the Python-style form; everything else is shared with the compact form.
struct PythonFormatter {
  static constexpr std::string_view element_separator = ", ";
  static constexpr std::string_view key_separator = ": ";
};

enum class JsonStyle { Compact, Python };

/// Appends the text of `value` to `out`.
void append_json(std::string& out, const Json& value, JsonStyle style);

/// The compact text of `value`.
std::string to_compact_json(const Json& value);

/// The Python-style text of `value`.
std::string to_python_json(const Json& value);

/// Appends a double in the shortest round-trip form (null for NaN and infinities).
void append_json_double(std::string& out, double value);

}  // namespace ostine::agent
