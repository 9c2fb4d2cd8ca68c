#pragma once
// Text helpers shared by the parsers: lossy UTF-8 decoding, white-space trimming,
// ASCII case folding, the quoted form used in messages, and number reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace egress {

/// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// `bytes` as UTF-8 text where every ill-formed sequence (each maximal subpart) is
/// replaced by U+FFFD.
std::string utf8_replacing_bad_subparts(std::string_view bytes);

/// The UTF-8 sequence that starts at byte `at` (which must be inside `bytes`): its length
/// and whether it is well-formed. An ill-formed one is its maximal subpart, at least one byte.
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t at);

/// `text` without Unicode white space at either end. Bytes that are not UTF-8 are
/// never trimmed.
std::string_view trim_unicode_space(std::string_view text);

/// True when `text` is an HTTP token (a field name or method): one or more ASCII letters,
/// digits and the punctuation !#$%&'*+-.^_`|~.
bool is_http_token(std::string_view text);

/// True when `text` holds an ASCII control character (0x00-0x1F or 0x7F).
bool has_control(std::string_view text);

/// True when `text` holds an ASCII control character other than a horizontal tab, which
/// field values and status-line reasons may carry.
bool has_control_but_tab(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

/// The value in double quotes, with backslash escapes for quotes, backslashes, control
/// and other invisible characters; bytes that are not UTF-8 show as U+FFFD.
std::string quoted(std::string_view value);

/// Splits at every occurrence of `sep`; n separators give n + 1 pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view sep);

/// Optional single "+" and then one or more ASCII digits, no larger than `max`.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, std::uint64_t max);

}  // namespace egress
