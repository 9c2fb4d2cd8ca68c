#include "json_escape.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostine::agent {
namespace {

// Input is escaped in segments, each written into room for its worst case (every
// byte a six-byte escape), so that a large text never needs six times its size.
constexpr std::size_t kSegment = 16 * 1024;
constexpr std::size_t kBlock = 16;

// The escape of every byte that needs one, written with one fixed-size copy.
struct Escape {
  char text[6];
  unsigned char size;
};

constexpr std::array<Escape, 0x60> make_escapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 0x60> table{};
  for (unsigned c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  return table;
}
constexpr std::array<Escape, 0x60> kEscapes = make_escapes();

// `c` is a control character, the quotation mark or the reverse solidus.
char* write_escape(char* dst, unsigned char c) {
  const Escape& e = kEscapes[c];
  std::memcpy(dst, e.text, sizeof e.text);
  return dst + e.size;
}

#if defined(__SSE2__)
// Bit i is set when byte i of the sixteen needs an escape.
inline unsigned escape_mask(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

// Escapes [p, end) into dst, which has room for the worst case plus one block.
char* escape_segment(const char* p, const char* end, char* dst) {
#if defined(__SSE2__)
  // Each block is copied whole; when it holds escapes, each is written in turn
  // and the rest of the block copied again behind it. The rest is read from the
  // input at the escape's position, so at least a block must follow this one.
  while (end - p >= static_cast<std::ptrdiff_t>(2 * kBlock)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    unsigned mask = escape_mask(v);
    if (mask == 0) {
      p += kBlock;
      dst += kBlock;
      continue;
    }
    unsigned done = 0; // bytes of the block behind dst
    do {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
      dst = write_escape(dst + (at - done), static_cast<unsigned char>(p[at]));
      done = at + 1;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
      mask &= mask - 1;
    } while (mask != 0);
    dst += kBlock - done;
    p += kBlock;
  }
  // The last blocks: after an escape the next block starts right behind it.
  while (end - p >= static_cast<std::ptrdiff_t>(kBlock)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    const unsigned mask = escape_mask(v);
    if (mask == 0) {
      p += kBlock;
      dst += kBlock;
      continue;
    }
    const int clean = __builtin_ctz(mask);
    p += clean;
    dst = write_escape(dst + clean, static_cast<unsigned char>(*p++));
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *dst++ = *p;
    } else {
      dst = write_escape(dst, c);
    }
  }
  return dst;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool first = true;
  do {
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(end - p), kSegment);
    const bool last = p + take == end;
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + 1 + take * 6 + kBlock + 1, [&](char* buf, std::size_t) {
      char* dst = buf + start;
      if (first) *dst++ = '"';
      dst = escape_segment(p, p + take, dst);
      if (last) *dst++ = '"';
      return static_cast<std::size_t>(dst - buf);
    });
    p += take;
    first = false;
  } while (p != end);
}

}  // namespace ostine::agent
