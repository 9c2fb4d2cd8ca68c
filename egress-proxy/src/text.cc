/*
 * Holds the UTF-8 and ASCII text helpers the parsers share. One strict decoder, decode_one,
 * reports how many bytes an ill-formed sequence covers, and validation, replacement, trimming and
 * quoting all walk text through it. The ASCII helpers work byte by byte and leave bytes at or
 * above 0x80 unchanged. split and parse_plus_decimal are the tokenizing and number rules behind
 * request, control and bind parsing.
 */
#include "text.h"

#include <cstdio>

namespace egress {
namespace {

constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one code point at `i`. On an ill-formed sequence returns kBad and sets
// `len` to the length of its maximal subpart (at least 1), so that the caller can
// replace exactly that much with one U+FFFD.
char32_t decode_one(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = b(i);
    len = 1;
    if (b0 < 0x80) return b0;
    std::size_t need;
    // lo and hi bound only the second byte. E0 needs A0..BF and F0 needs 90..BF to refuse overlong
    // forms, ED stops at 9F to refuse surrogates, and F4 stops at 8F to stay at or below U+10FFFF.
    // The leads C0, C1 and F5..FF and stray continuation bytes fall to the else and cover one
    // byte.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return kBad;
    }
    // len grows with each accepted continuation byte, so a failure covers only what was read. E2
    // 82 41 fails on 41 with len 2, giving one U+FFFD, and 41 then decodes alone as 'A'. A
    // sequence cut off by the end of input fails the same way.
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return kBad;
        unsigned char c = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) return kBad;
        cp = (cp << 6) | (c & 0x3F);
        len = k + 1;
    }
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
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

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Characters a reader could not see or tell apart in a message: controls, format
// characters and separators other than the plain space.
bool is_invisible(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c != 0x20 && is_unicode_space(c)) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len;
        if (decode_one(bytes, i, len) == kBad) return false;
        i += len;
    }
    return true;
}

Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t at) {
    std::size_t len;
    bool valid = decode_one(bytes, at, len) != kBad;
    return {len, valid};
}

// Each ill-formed subpart becomes one U+FFFD (EF BF BD) and well-formed bytes are copied
// unchanged, so the result is always valid UTF-8.
std::string utf8_replacing_bad_subparts(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len;
        if (decode_one(bytes, i, len) == kBad)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len;
        char32_t c = decode_one(text, start, len);
        if (c == kBad || !is_unicode_space(c)) break;
        start += len;
    }
    std::size_t end = text.size();
    // From the end, the loop steps back over at most three continuation bytes, never past start.
    // It trims a character only if it decodes and ends exactly at end. For a trailing C2 A0 it
    // backs up to C2, decodes U+00A0 of length 2 and trims it. A stray continuation byte stops the
    // trim.
    while (end > start) {
        // Step back to the start of the last code point.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        std::size_t len;
        char32_t c = decode_one(text, k, len);
        if (c == kBad || k + len != end || !is_unicode_space(c)) break;
        end = k;
    }
    return text.substr(start, end - start);
}

// Accepts only ASCII letters, digits and the listed punctuation, and an empty text is not a token.
bool is_http_token(std::string_view text) {
    static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
    if (text.empty()) return false;
    for (char c : text) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && kPunctuation.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool has_control(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// Only unsigned values below 0x20 or exactly 0x7F count, so bytes at 0x80 and above are never
// flagged.
bool has_control_but_tab(std::string_view text) {
    for (char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size();) {
        std::size_t len;
        char32_t c = decode_one(value, i, len);
        if (c == kBad) c = 0xFFFD;
        i += len;
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_invisible(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

// The result always holds at least one piece. An empty text gives one empty piece, and adjacent
// separators leave empty pieces, e.g. "a  b" split on " " gives "a", "", "b".
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> pieces;
    for (;;) {
        std::size_t at = text.find(sep);
        if (at == std::string_view::npos) break;
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + sep.size());
    }
    pieces.push_back(text);
    return pieces;
}

// Accepts one optional '+' and then only ASCII digits, leading zeros included. The check before
// each step refuses values past max: with max 65535, 6553 then 5 passes since (65535 - 5) / 10 =
// 6553, but 6553 then 6 fails since 65529 / 10 = 6552.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace egress
