/*
 * Reads JSON text strictly into Json values and reports each fault with a line and column. Reader
 * walks the text recursively through one position, counts lines while skipping whitespace and
 * stops past a fixed nesting depth. Its options decide whether repeated object keys are refused or
 * the last one wins, with the members of one named top-level key exempt. An optional ends map
 * records, for each JSON pointer, where that value ends, so fault_at can later place a fault on a
 * value found wrong after parsing; child_pointer builds those pointers. describe and
 * ParseError::to_string turn values and faults into message text.
 */
#include "wexel/json.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include <locale.h>

#include "wexel/utf8.h"

namespace wexel::json {
namespace {

// Deep nesting would otherwise exhaust the calling thread's stack.
constexpr int kMaxDepth = 128;

// Numbers are written with a point whatever locale the toolkit has set for the process (where
// the decimal mark is a comma, strtod would stop at the point).
locale_t c_numeric() {
  // Made once on first use and shared by every later number read; starting from an empty base
  // locale_t, it carries only the C numeric rules.
  static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  return c;
}

// Writes one code point in one to four bytes. For example, 0xE9 becomes 0xC0|3 = C3 and then
// 0x80|0x29 = A9. string() passes only non-surrogate points up to 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Keeps a reference to the options and a view of the text, so both must outlive it; parse()
// creates and drops one within a single call.
class Reader {
 public:
  Reader(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

  // Exactly one value, with whitespace on either side, makes a document, and its end is recorded
  // under the empty root pointer. Anything after it is refused as trailing characters, so "1 2"
  // fails at the 2.
  std::expected<Json, ParseError> document() {
    skip_ws();
    Json value;
    if (!value_at(value, 0, "")) return std::unexpected(error_);
    skip_ws();
    if (pos_ != s_.size()) {
      fail_at("trailing characters", pos_);
      return std::unexpected(error_);
    }
    return value;
  }

 private:
  // Line bookkeeping is advanced while skipping whitespace, the only place a line feed may
  // stand outside a fault, so placing a value's end costs nothing.
  Position here(std::size_t consumed) const { return {line_, consumed - line_start_}; }

  // Lines between the last skipped whitespace and the fault are counted here, so the column is
  // 1-based on the fault's own line. For example, with the line starting at offset 4 and a fault
  // at offset 10, the column is 7.
  bool fail_at(std::string what, std::size_t offset) {
    // The reported column covers the offending byte.
    std::size_t consumed = std::min(offset + 1, s_.size());
    std::size_t line = line_, start = line_start_;
    for (std::size_t i = line_start_; i < consumed; ++i) {
      if (s_[i] == '\n') ++line, start = i + 1;
    }
    error_ = {std::move(what), {line, consumed - start}};
    return false;
  }
  bool fail_eof(const char* what) {
    std::size_t line = line_, start = line_start_;
    for (std::size_t i = line_start_; i < s_.size(); ++i) {
      if (s_[i] == '\n') ++line, start = i + 1;
    }
    error_ = {what, {line, s_.size() - start}};
    return false;
  }

  // Only JSON's four whitespace bytes are skipped, and a line feed here starts a new line for all
  // later positions.
  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++pos_;
    }
  }

  // A key repeated under last-wins records its end again under the same pointer, so the last
  // occurrence's position is kept.
  void record_end(const std::string& pointer) {
    if (options_.ends) (*options_.ends)[pointer] = here(pos_);
  }

  // The end is taken after the value, so for a container it falls on the closing bracket and its
  // column is that byte's 1-based column.
  bool value_at(Json& out, int depth, const std::string& pointer) {
    if (!value(out, depth, pointer)) return false;
    record_end(pointer);
    return true;
  }

  // Only arrays and objects raise the depth, so a scalar never trips the limit.
  bool value(Json& out, int depth, const std::string& pointer) {
    if (pos_ >= s_.size()) return fail_eof("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n': return literal("null", out, nullptr);
      case 't': return literal("true", out, true);
      case 'f': return literal("false", out, false);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[': return array(out, depth + 1, pointer);
      case '{': return object(out, depth + 1, pointer);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return number(out);
        return fail_at("expected value", pos_);
    }
  }

  // Compares byte by byte so a fault points at the first wrong byte: "trux" fails at the x with
  // expected ident, while "tru" at the end of the text fails as EOF.
  bool literal(std::string_view word, Json& out, Json value) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return fail_eof("EOF while parsing a value");
      if (s_[pos_ + i] != word[i]) return fail_at("expected ident", pos_ + i);
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  // The root array has depth 1, so the 129th nested opening bracket is refused. Child pointers are
  // built only when ends are wanted, which saves string work on every element.
  bool array(Json& out, int depth, const std::string& pointer) {
    if (depth > kMaxDepth) return fail_at("recursion limit exceeded", pos_);
    ++pos_;
    out = Json::array();
    skip_ws();
    if (pos_ >= s_.size()) return fail_eof("EOF while parsing a list");
    if (s_[pos_] == ']') return ++pos_, true;
    for (std::size_t index = 0;; ++index) {
      Json item;
      if (!value_at(item, depth, options_.ends ? child_pointer(pointer, std::to_string(index)) : std::string()))
        return false;
      out.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a list");
      if (s_[pos_] == ']') return ++pos_, true;
      if (s_[pos_] != ',') return fail_at("expected `,` or `]`", pos_);
      ++pos_;
      skip_ws();
      // A closing bracket right after a comma, as in "[1,]", is refused here rather than as a
      // missing value.
      if (pos_ < s_.size() && s_[pos_] == ']') return fail_at("trailing comma", pos_);
    }
  }

  bool object(Json& out, int depth, const std::string& pointer) {
    if (depth > kMaxDepth) return fail_at("recursion limit exceeded", pos_);
    // The exemption covers only an object that is the direct member of the root object under the
    // key named by repeatable_map. A root array never sets current_top_key_, so its objects never
    // match.
    const bool refuse_repeats = options_.duplicates == Duplicates::Refuse &&
                                !(depth == 2 && !options_.repeatable_map.empty() &&
                                  current_top_key_ == options_.repeatable_map);
    ++pos_;
    out = Json::object();
    // Filled only when refusing repeats. Otherwise the assignment below overwrites, and the last
    // repeated key wins.
    std::set<std::string, std::less<>> seen;
    skip_ws();
    if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
    if (s_[pos_] == '}') return ++pos_, true;
    for (;;) {
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[pos_] != '"') return fail_at("key must be a string", pos_);
      std::string key;
      if (!string(key)) return false;
      if (refuse_repeats && !seen.insert(key).second) {
        // pos_ - 1 is the key's closing quote, so the fault lands on it.
        return fail_at("duplicate field `" + key + "`", pos_ - 1);
      }
      skip_ws();
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[pos_] != ':') return fail_at("expected `:`", pos_);
      ++pos_;
      skip_ws();
      // The root object's current key, which is later compared by objects one level down.
      if (depth == 1) current_top_key_ = key;
      Json member;
      if (!value_at(member, depth, options_.ends ? child_pointer(pointer, key) : std::string())) return false;
      out[std::move(key)] = std::move(member);
      skip_ws();
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[pos_] == '}') return ++pos_, true;
      if (s_[pos_] != ',') return fail_at("expected `,` or `}`", pos_);
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return fail_at("trailing comma", pos_);
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a string");
      const int digit = hex_value(s_[pos_]);
      if (digit < 0) return fail_at("invalid escape", pos_);
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // Copies runs of ordinary bytes in one step and checks each run as UTF-8. A run stops only at an
  // ASCII quote, backslash or control byte, none of which can occur inside a multi-byte sequence,
  // so no well-formed character is split across runs.
  bool string(std::string& out) {
    ++pos_;
    for (;;) {
      std::size_t end = pos_;
      while (end < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[end]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++end;
      }
      const std::string_view run = s_.substr(pos_, end - pos_);
      if (!is_valid_utf8(run)) return fail_at("invalid unicode code point", pos_);
      out.append(run);
      pos_ = end;
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a string");
      const char c = s_[pos_];
      if (c == '"') return ++pos_, true;
      if (c != '\\') return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (++pos_ >= s_.size()) return fail_eof("EOF while parsing a string");
      switch (s_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // pos_ - 1 is the escape's last hex digit, where the fault is placed.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone trailing surrogate in hex escape", pos_ - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= s_.size()) return fail_eof("EOF while parsing a string");
              return fail_at("lone leading surrogate in hex escape", pos_);
            }
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_ - 1);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail_at("invalid escape", pos_ - 1);
      }
    }
  }

  // Requires at least one digit, then takes all that follow.
  bool digits() {
    if (pos_ >= s_.size()) return fail_eof("EOF while parsing a value");
    if (s_[pos_] < '0' || s_[pos_] > '9') return fail_at("invalid number", pos_);
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return true;
  }

  // Numbers follow JSON's grammar: "-" alone, "01", "1." and "1e" are refused. A fraction or
  // exponent makes the value a double even when it is whole, so "1.0" and "1e2" read as floating
  // point.
  bool number(Json& out) {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    // A leading zero must stand alone; "0" and "-0.5" pass, and "00" fails at the second zero.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail_at("invalid number", pos_);
    } else if (!digits()) {
      return false;
    }
    bool fractional = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      fractional = true;
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      fractional = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // Negative integers go to int64 and others to uint64, so 18446744073709551615 stays unsigned.
    // A value past either range makes from_chars fail and falls through to the double read.
    if (!fractional) {
      if (negative) {
        std::int64_t n = 0;
        if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) return out = n, true;
      } else {
        std::uint64_t n = 0;
        if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) return out = n, true;
      }
    }
    // Integers beyond 64 bits read as doubles; only a double's own overflow is a fault, and
    // underflow reads as the nearest tiny value or zero.
    const std::string copy(first, last);
    // strtod_l needs a terminated string, which the view cannot give, hence the copy above.
    const double d = strtod_l(copy.c_str(), nullptr, c_numeric());
    // For example, "1e400" reads as infinity and fails on its last digit.
    if (!std::isfinite(d)) return fail_at("number out of range", pos_ - 1);
    out = d;
    return true;
  }

  // A view only: the parsed text must outlive the Reader.
  std::string_view s_;
  const ParseOptions& options_;
  std::size_t pos_ = 0;
  // Lines count from 1; line_start_ is the offset of the current line's first byte, which columns
  // are measured from.
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  // The key of the root-object member being read, kept for the repeat exemption.
  std::string current_top_key_;
  // Holds the last fault set by fail_at or fail_eof, which is returned once parsing stops.
  ParseError error_;
};

// A string as a debug rendering shows it: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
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
  // The buffer is large enough for the longest fixed forms, near 1.8e308 and 5e-324, which run to
  // a few hundred characters; without a precision, to_chars gives the shortest form that reads
  // back exactly.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(value);
  // For example, 100.0 prints as "100" and becomes "100.0". Infinity and NaN get no ".0" added.
  if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// Gives a value's kind and, for scalars, its text for messages. The signed and unsigned integer
// kinds are read separately so neither is converted through the other.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "map";
  }
}


std::string ParseError::to_string() const {
  return what + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::expected<Json, ParseError> parse(std::string_view text, const ParseOptions& options) {
  return Reader(text, options).document();
}

// Falls back to the whole document's end, recorded under the empty pointer, and then to a default
// Position when ends holds neither.
ParseError fault_at(const ValueEnds& ends, std::string_view pointer, std::string what) {
  const auto it = ends.find(pointer);
  if (it != ends.end()) return {std::move(what), it->second};
  const auto whole = ends.find(std::string_view());
  return {std::move(what), whole != ends.end() ? whole->second : Position{}};
}

// Escapes as JSON Pointer requires, ~ as ~0 and / as ~1. For example, parent "/a" and token "b/c"
// give "/a/b~1c"; the root's children start from "".
std::string child_pointer(std::string_view parent, std::string_view token) {
  std::string out(parent);
  out += '/';
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

}  // namespace wexel::json
