#include "py_str.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostine::bridge {
namespace {

struct Shape {
  Py_ssize_t length = 0; // code points
  Py_UCS4 max_char = 0x7F;
};

// Counts code points (bytes that are not continuation bytes) and finds the
// widest lead byte. Valid UTF-8 has no overlong forms, so the widest lead byte
// alone tells the width class of the str.
Shape measure(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  std::size_t continuation = 0;
  unsigned char widest_byte = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time; continuation bytes are counted per lane and the
  // lanes summed before a lane can overflow.
  const __m128i zero = _mm_setzero_si128();
  const __m128i top_two = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i cont_tag = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i widest = zero;
  auto lane_sum = [&](__m128i counts) {
    const __m128i sums = _mm_sad_epu8(counts, zero);
    return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  };
  while (i + 16 <= n) {
    __m128i counts = zero;
    for (int round = 0; round < 255 && i + 16 <= n; ++round, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      widest = _mm_max_epu8(widest, v);
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_and_si128(v, top_two), cont_tag));
    }
    continuation += lane_sum(counts);
  }
  alignas(16) unsigned char lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), widest);
  for (unsigned char b : lanes) widest_byte = b > widest_byte ? b : widest_byte;
#endif
  for (; i < n; ++i) {
    if ((p[i] & 0xC0) == 0x80) ++continuation;
    if (p[i] > widest_byte) widest_byte = p[i];
  }
  Shape shape;
  shape.length = static_cast<Py_ssize_t>(n - continuation);
  if (widest_byte >= 0xF0) {
    shape.max_char = 0x10FFFF;
  } else if (widest_byte >= 0xC4) {
    shape.max_char = 0xFFFF;
  } else if (widest_byte >= 0x80) {
    // C2 and C3 lead Latin-1 characters; a text whose widest byte is a bare
    // continuation byte is malformed and fails in decode().
    shape.max_char = 0xFF;
  }
  return shape;
}

#if defined(__SSE2__)
// Stores sixteen bytes as sixteen characters of the str's width.
template <typename Char>
void store_widened(Char* out, __m128i v) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (sizeof(Char) == 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  } else {
    const __m128i low = _mm_unpacklo_epi8(v, zero);
    const __m128i high = _mm_unpackhi_epi8(v, zero);
    if constexpr (sizeof(Char) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), high);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(high, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(high, zero));
    }
  }
}
#endif

// Decodes one multi-byte character at p[i] (whose lead byte is not ASCII)
// into `cp` and returns its size, or 0 when the sequence is malformed.
[[gnu::always_inline]] inline std::size_t decode_multibyte(const unsigned char* p, std::size_t i, std::size_t n, Py_UCS4& cp) {
  const unsigned char c = p[i];
  if (c >= 0xC2 && c <= 0xDF) {
    if (i + 1 >= n || (p[i + 1] & 0xC0) != 0x80) return 0;
    cp = (static_cast<Py_UCS4>(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return 0;
    cp = (static_cast<Py_UCS4>(c & 0x0F) << 12) | (static_cast<Py_UCS4>(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80 || (p[i + 3] & 0xC0) != 0x80) {
      return 0;
    }
    cp = (static_cast<Py_UCS4>(c & 0x07) << 18) | (static_cast<Py_UCS4>(p[i + 1] & 0x3F) << 12) |
         (static_cast<Py_UCS4>(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0; // a continuation byte, an overlong lead (C0, C1) or F5 and above
}

// Decodes into `out` (of the str's width); false on malformed input.
template <typename Char>
bool decode(const unsigned char* p, std::size_t n, Char* out, Py_ssize_t length) {
  std::size_t i = 0;
  Py_ssize_t k = 0;
#if defined(__SSE2__)
  // Each block is widened whole; when it holds other characters, each is
  // decoded in turn and the rest of the block widened again behind it. The
  // rest is read from the input at that position, so at least a block must
  // follow this one, and there must be room for two blocks of characters.
  while (i + 32 <= n && k + 32 <= length) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    store_widened(out + k, v);
    unsigned non_ascii = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (non_ascii == 0) {
      i += 16;
      k += 16;
      continue;
    }
    unsigned done = 0; // bytes of the block behind out + k
    do {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(non_ascii));
      k += at - done;
      Py_UCS4 cp = 0;
      const std::size_t size = decode_multibyte(p, i + at, n, cp);
      if (size == 0) return false;
      out[k++] = static_cast<Char>(cp);
      done = at + static_cast<unsigned>(size);
      if (done >= 16) break; // the character ends the block or reaches into the next
      store_widened(out + k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + done)));
      non_ascii &= ~((1u << done) - 1); // its continuation bytes
    } while (non_ascii != 0);
    if (done < 16) {
      k += 16 - done;
      done = 16;
    }
    i += done;
  }
#endif
  while (i < n) {
#if defined(__SSE2__)
    // Runs of ASCII are the common case even in non-Latin text (JSON syntax).
    // Sixteen bytes are widened at once and as many kept as lead the block
    // before its first non-ASCII byte; the rest is written again after it.
    if (i + 16 <= n && k + 16 <= length) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      store_widened(out + k, v);
      const unsigned non_ascii = static_cast<unsigned>(_mm_movemask_epi8(v));
      const unsigned ascii = non_ascii == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(non_ascii));
      i += ascii;
      k += ascii;
      if (ascii == 16) continue;
    }
#endif
    // One character, and those that follow it up to the next ASCII byte.
    do {
      if (k >= length) return false;
      const unsigned char c = p[i];
      if (c < 0x80) {
        out[k++] = static_cast<Char>(c);
        ++i;
        continue;
      }
      Py_UCS4 cp = 0;
      const std::size_t size = decode_multibyte(p, i, n, cp);
      if (size == 0) return false;
      out[k++] = static_cast<Char>(cp);
      i += size;
    } while (i < n && p[i] >= 0x80);
  }
  return k == length;
}

} // namespace

PyObject* utf8_to_str(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const Shape shape = measure(p, n);
  PyObject* str = PyUnicode_New(shape.length, shape.max_char);
  if (str == nullptr) return nullptr;
  bool ok = false;
  if (shape.max_char == 0x7F) {
    std::memcpy(PyUnicode_DATA(str), p, n);
    ok = static_cast<Py_ssize_t>(n) == shape.length;
  } else if (shape.max_char == 0xFF) {
    ok = decode(p, n, PyUnicode_1BYTE_DATA(str), shape.length);
  } else if (shape.max_char == 0xFFFF) {
    ok = decode(p, n, PyUnicode_2BYTE_DATA(str), shape.length);
  } else {
    ok = decode(p, n, PyUnicode_4BYTE_DATA(str), shape.length);
  }
  if (ok) return str;
  Py_DECREF(str);
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(n), "replace");
}

} // namespace ostine::bridge
