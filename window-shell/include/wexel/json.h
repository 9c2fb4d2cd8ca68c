#pragma once
// The desktop program's one JSON reader for what it did not write itself in this run: its own
// files (window-state.json, the runner's lock and configuration, product.json), the host's
// ready line, installer lines and the update manifest. It never throws for bad input: every
// fault is a value naming what is wrong and where, "{what} at line {line} column {column}".

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wexel::json {

using Json = nlohmann::json;

/// A place in the text: the line (from 1) and the bytes of that line read up to and including
/// the fault (0 at the very start of a line).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct ParseError {
  std::string what;  ///< e.g. "EOF while parsing a value", "duplicate field `zoom`"
  Position at;
  /// "{what} at line {line} column {column}"
  std::string to_string() const;
};

/// Where each value of a document ends, by JSON pointer ("" the document, "/targets/linux-x64").
/// A reader of typed records uses it to place "missing field" and "invalid type" faults the way
/// syntax faults are placed.
using ValueEnds = std::map<std::string, Position, std::less<>>;

enum class Duplicates {
  Refuse,   ///< a key given twice in one object is "duplicate field `{}`"
  LastWins  ///< the last value of a repeated key counts
};

struct ParseOptions {
  Duplicates duplicates = Duplicates::Refuse;
  /// With `Refuse`: a member of the top-level object whose own object may repeat keys (a map
  /// keyed by data rather than a record); its last value counts.
  std::string_view repeatable_map;
  /// Filled with every value's end when given.
  ValueEnds* ends = nullptr;
};

/// Parses `text` as exactly one JSON value with optional whitespace around it. Bytes that are
/// not UTF-8 inside strings, lone surrogate escapes, numbers beyond a double's range and
/// nesting deeper than 128 are faults.
std::expected<Json, ParseError> parse(std::string_view text, const ParseOptions& options = {});

/// A typed-record fault placed at the end of the value at `pointer` (the document's end when
/// the pointer was not recorded).
ParseError fault_at(const ValueEnds& ends, std::string_view pointer, std::string what);

/// How a found value is named in a fault: "null", "boolean `true`", "integer `3`",
/// "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe(const Json& value);

/// A JSON pointer with one more reference token ("~" and "/" escaped).
std::string child_pointer(std::string_view parent, std::string_view token);

}  // namespace wexel::json
