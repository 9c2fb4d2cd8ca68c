/*
 * Reads one whole JSON document with a recursive-descent Parser that moves a single byte position
 * forward over the input and builds an ordered Json value as it goes. Each parse step returns
 * false once it has recorded a fault message and how many bytes the fault covers; every caller
 * then returns false at once, so the first fault is the one reported. document turns that byte
 * count into a line and column by counting newlines. Numbers come out as unsigned, signed or
 * double, and strings are unescaped, with surrogate pairs joined and written through append_utf8.
 * parse_json makes a new Parser for each call, so calls share no state.
 */
#include "json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace ostine::bridge {
namespace {

// Deeply nested input would otherwise exhaust the turn thread's stack.
constexpr int kMaxDepth = 128;

// JSON numbers are written with a point whatever locale the Python program has set for the
// process (where the decimal mark is a comma, strtod would stop at the point).
locale_t c_numeric() {
  // Made on the first call and kept for the life of the process; only the overflow path of
  // parse_number reads with it.
  static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  return c;
}

// Holds a view of the text, not a copy, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Whitespace is allowed before and after the value, which starts at depth 0; a fault from
  // parse_value is reported as it was recorded.
  std::expected<Json, JsonParseError> document() {
    skip_ws();
    Json value;
    if (!parse_value(value, 0)) return std::unexpected(make_error());
    skip_ws();
    if (pos_ != s_.size()) {
      fail_at("trailing characters", pos_);
      return std::unexpected(make_error());
    }
    return value;
  }

 private:
  // Records a fault at the byte at `at` (the reported column covers it).
  bool fail_at(const char* what, std::size_t at) {
    // Setting consumed_ one byte past the fault makes the column count the bad byte: in "[1,]" the
    // trailing comma sits at byte 3, so consumed_ is 4 and the column is 4.
    what_ = what;
    consumed_ = at + 1;
    return false;
  }
  bool fail_eof(const char* what) {
    // A fault at the end covers the whole text, so when the text ends with a newline the column
    // comes out as 0.
    what_ = what;
    consumed_ = s_.size();
    return false;
  }

  JsonParseError make_error() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return JsonParseError{what_, line, consumed_ - line_start};
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Only the four JSON whitespace bytes are skipped; any other byte ends the run.
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }

  // Matching byte by byte lets the fault point at the first wrong byte: "nulx" fails at 'x', while
  // "nul" at the end of the text is an EOF fault.
  bool literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return fail_eof("EOF while parsing a value");
      if (s_[pos_ + i] != word[i]) return fail_at("invalid literal", pos_ + i);
    }
    pos_ += word.size();
    return true;
  }

  // Only arrays and objects add to the depth, so scalars never trip the limit.
  bool parse_value(Json& out, int depth) {
    if (pos_ >= s_.size()) return fail_eof("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = std::move(str);
        return true;
      }
      case '[': return parse_array(out, depth + 1);
      case '{': return parse_object(out, depth + 1);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number(out);
        return fail_at("expected value", pos_);
    }
  }

  bool parse_array(Json& out, int depth) {
    // Checked before the bracket is consumed, so the fault points at it. A top-level array is
    // depth 1, so 128 nested arrays pass and the 129th fails.
    if (depth > kMaxDepth) return fail_at("recursion limit exceeded", pos_);
    ++pos_; // '['
    out = Json::array();
    // The reference stays valid because out is not assigned again while items are added.
    auto& items = out.get_ref<Json::array_t&>();
    skip_ws();
    if (pos_ >= s_.size()) return fail_eof("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Json item;
      if (!parse_value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a list");
      char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail_at("expected `,` or `]`", pos_);
      ++pos_;
      skip_ws();
      // After a comma a value must follow, and a closing bracket there is named as a trailing
      // comma rather than a missing value.
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (s_[pos_] == ']') return fail_at("trailing comma", pos_);
    }
  }

  bool parse_object(Json& out, int depth) {
    if (depth > kMaxDepth) return fail_at("recursion limit exceeded", pos_);
    ++pos_; // '{'
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_ws();
    if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      // Needed on every pass, because skip_ws after a comma may have reached the end of the text.
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[pos_] != '"') return fail_at("key must be a string", pos_);
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[pos_] != ':') return fail_at("expected `:`", pos_);
      ++pos_;
      skip_ws();
      Json value;
      if (!parse_value(value, depth)) return false;
      // A repeated key keeps its first place and takes the last value.
      members[std::move(key)] = std::move(value);
      skip_ws();
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing an object");
      char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail_at("expected `,` or `}`", pos_);
      ++pos_;
      skip_ws();
      // Only a closing brace gets its own message here; any other byte goes back to the top, where
      // the key check reports it.
      if (pos_ < s_.size() && s_[pos_] == '}') return fail_at("trailing comma", pos_);
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u" (pos_ at the first digit).
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a string");
      int d = hex_digit(s_[pos_]);
      if (d < 0) return fail_at("invalid escape", pos_);
      out = out * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return true;
  }


  // Expects pos_ at the opening quote. Bytes from 0x20 up, other than the quote and backslash, are
  // copied unchanged, so multibyte UTF-8 passes through as it stands.
  bool parse_string(std::string& out) {
    ++pos_; // opening quote
    for (;;) {
      // Copy the plain run in one go; most strings have no escapes at all.
      std::size_t run = pos_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // A raw byte below 0x20 inside a string is a fault; it must be written as an escape.
      if (c != '\\') return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      ++pos_;
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // The fault points at the last hex digit of the escape.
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

  // Keeps the JSON number grammar: no '+' sign in front, no leading zero ("01" fails at the '1'),
  // and at least one digit after a point or an exponent mark.
  bool parse_number(Json& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    auto digit_at = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    if (pos_ >= s_.size()) return fail_eof("EOF while parsing a value");
    if (!digit_at(pos_)) return fail_at("invalid number", pos_);
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit_at(pos_)) return fail_at("invalid number", pos_);
    } else {
      while (digit_at(pos_)) ++pos_;
    }
    bool is_double = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_double = true;
      ++pos_;
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!digit_at(pos_)) return fail_at("invalid number", pos_);
      while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_double = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!digit_at(pos_)) return fail_at("invalid number", pos_);
      while (digit_at(pos_)) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // Only numbers written without a point or exponent are tried as integers. One too big for its
    // type, such as 18446744073709551616, falls through and is read as a double.
    if (!is_double) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        // "-0" is not a negative integer; it stays a double like any out-of-range integer.
        if (r.ec == std::errc{} && r.ptr == last && v != 0) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc{} && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    // from_chars reads with a point whatever the locale, and the grammar check above means it
    // should use up every byte.
    auto r = std::from_chars(first, last, d);
    // from_chars cannot tell overflow from underflow, so strtod_l reads the number again: "1e400"
    // gives infinity and fails, while "1e-400" gives zero or a tiny value and is kept.
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is a fault; underflow reads as the nearest tiny value or zero.
      std::string copy(first, last);
      d = strtod_l(copy.c_str(), nullptr, c_numeric());
      if (std::isinf(d)) return fail_at("number out of range", pos_ - 1);
    } else if (r.ec != std::errc{} || r.ptr != last) {
      return fail_at("invalid number", pos_ - 1);
    }
    out = d;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  const char* what_ = "";
  std::size_t consumed_ = 0;
};

} // namespace

// Picks the byte count from the size of the code point: U+00E9 becomes 0xC3 (0xC0 | 0xE9 >> 6) and
// 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string JsonParseError::to_string() const {
  return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Json, JsonParseError> parse_json(std::string_view text) {
  return Parser(text).document();
}

} // namespace ostine::bridge
