#pragma once
// Typed reading of the runner's JSON records (the lock, the configuration, product.json,
// installer lines) over the program's strict reader. Every fault reads "{what} at line {}
// column {}", as the runner dialog shows it: "missing field `{}`", "duplicate field `{}`",
// "invalid type: {found}, expected {}".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wexel/json.h"

namespace runner_json {

/// A parsed record file with the places of its values.
struct Document {
  wexel::json::Json value;
  wexel::json::ValueEnds ends;
};

/// Parses `text` as exactly one JSON value; a key given twice is a fault, except in the
/// object under the top-level key `map_key`, where the last value counts.
std::expected<Document, std::string> parse_strict(std::string_view text, std::string_view map_key = {});

/// A record of a document, by the JSON pointer of its value ("" for the document itself),
/// which must exist.
class Record {
 public:
  Record(const Document& document, std::string pointer);

  /// The value itself when it is an object, or "invalid type: {found}, expected {expected}"
  /// placed at its end.
  std::expected<const wexel::json::Json*, std::string> object(std::string_view expected) const;
  /// The string member `key`: "missing field `{}`" or "invalid type: …, expected a string".
  std::expected<std::string, std::string> required_string(std::string_view key) const;
  /// The string member `key`; nothing when absent or null.
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  /// A fault placed at the end of the member `key` (of the object when `key` is empty).
  std::string fault(std::string_view key, std::string what) const;

 private:
  const Document& document_;
  std::string pointer_;
  const wexel::json::Json* value_;  ///< the value at `pointer_`
};

}  // namespace runner_json
