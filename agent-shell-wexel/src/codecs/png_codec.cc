/*
 * Wraps libpng in both directions with in-memory I/O. encode writes rows straight from an
 * RgbaImage into a growing byte vector; decode reads from a span through a cursor and converts
 * each layout it handles to 8-bit RGBA. Both share one error scheme: libpng's error callback
 * stores its message in a stack ErrorSink and jumps back to the setjmp in the calling function,
 * which frees the libpng structures and returns that message as the error. decode bounds memory
 * twice: first from the raw header bytes before libpng runs, then from libpng's own row size once
 * the header is parsed.
 */
#include "codecs/png_codec.h"

#include <csetjmp>
#include <algorithm>
#include <cstring>
#include <optional>

#include <png.h>

namespace shell::png {
namespace {

// libpng reports errors through a callback that must not return; the message is kept and
// control goes back to the setjmp point of the call.
struct ErrorSink {
  std::string message;
};

void on_error(png_structp png, png_const_charp message) {
  // A null message is replaced with a generic text. png_longjmp does not return, so control
  // resumes at the setjmp in encode or decode.
  if (auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png))) sink->message = message ? message : "PNG error";
  png_longjmp(png, 1);
}
// Warnings neither stop the work nor reach the caller.
void on_warning(png_structp, png_const_charp) {}

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  // offset never passes the span's size, so the subtraction cannot wrap; a short read raises a
  // libpng error, which jumps out before anything is copied.
  if (reader->bytes.size() - reader->offset < length) png_error(png, "unexpected end of the PNG data");
  std::memcpy(out, reader->bytes.data() + reader->offset, length);
  reader->offset += length;
}

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void flush_nothing(png_structp) {}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The memory that decoding needs, from the header alone: the larger of the image's own
// rows and its 8-bit RGBA form. Nothing when the first chunk is not a header.
std::optional<std::uint64_t> memory_needed(std::span<const std::uint8_t> bytes) {
  // Needs the signature (8 bytes), the chunk length and type (8) and the 13 header bytes; the
  // header's fields start at offset 16.
  if (bytes.size() < 8 + 8 + 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  const std::uint8_t* h = bytes.data() + 16;
  const std::uint64_t width = be32(h), height = be32(h + 4);
  const unsigned depth = h[8], color = h[9];
  // Colour types 0, 2, 3 and 4 map to 1, 3, 1 and 2 channels; any other value counts as 4.
  const unsigned channels = color == 0 ? 1 : color == 2 ? 3 : color == 3 ? 1 : color == 4 ? 2 : 4;
  const std::uint64_t row = (width * channels * depth + 7) / 8;
  // A 16-bit grey image of 1000 x 1000 needs 2,000,000 bytes of rows but 4,000,000 as RGBA, so
  // 4,000,000 is returned.
  return std::max(row * height, width * height * 4);
}

std::string limit_error(std::uint64_t needed, std::uint64_t limit) {
  return "Limit error decoding Png: the image needs " + std::to_string(needed) + " bytes of memory, more than the limit of " +
         std::to_string(limit);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode(const wexel::RgbaImage& image) {
  // Rows are four bytes a pixel with no padding, so the buffer must hold exactly width x 4 x
  // height bytes.
  const std::uint64_t row = std::uint64_t{image.width} * 4;
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("PNG image has no pixels"));
  if (image.rgba.size() != row * image.height) return std::unexpected(std::string("pixel buffer does not match the image size"));

  ErrorSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) return std::unexpected(std::string("out of memory"));
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  // out and rows are declared before the setjmp, so a jump back to it skips no constructor and
  // each is destroyed once on return.
  std::vector<png_bytep> rows;
  // setjmp returns non-zero only when libpng jumps back. When info could not be created, sink has
  // no message and the error reads "out of memory".
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(sink.message.empty() ? std::string("out of memory") : sink.message);
  }
  // A quarter of the raw size is only the starting capacity; write_bytes grows the vector beyond
  // it.
  out.reserve(image.rgba.size() / 4);
  png_set_write_fn(png, &out, write_bytes, flush_nothing);
  // The fastest settings that still compress screen content well.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  rows.resize(image.height);
  // libpng's row pointers are non-const, but png_write_png only reads these rows.
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = const_cast<png_bytep>(image.rgba.data() + y * row);
  png_set_rows(png, info, rows.data());
  // With PNG_TRANSFORM_IDENTITY the rows are written as given, header and end chunk included, in
  // this one call.
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::expected<wexel::RgbaImage, std::string> decode(std::span<const std::uint8_t> bytes, std::uint64_t memory_limit) {
  // Only the signature decides the format; anything else is refused before memory_needed or libpng
  // look further.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    return std::unexpected(std::string("Format error decoding Png: invalid PNG signature"));
  }
  // An oversized image is refused before libpng reads any further than its header.
  if (auto needed = memory_needed(bytes); needed && *needed > memory_limit) {
    return std::unexpected(limit_error(*needed, memory_limit));
  }
  ErrorSink sink;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) return std::unexpected(std::string("out of memory"));
  png_infop info = png_create_info_struct(png);
  Reader reader{bytes};
  wexel::RgbaImage image;
  std::vector<png_bytep> rows;
  // Same jump target as in encode; here every libpng error is prefixed as a format error.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected("Format error decoding Png: " + (sink.message.empty() ? std::string("out of memory") : sink.message));
  }
  png_set_read_fn(png, &reader, read_bytes);
  // libpng's own dimension cap (a million pixels a side) is lifted; the memory limit below
  // is what bounds an image.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // Reads the chunks up to the image data; a malformed header jumps back to the handler above.
  png_read_info(png, info);

  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  // The limit is checked again with libpng's parsed values, so a header that memory_needed could
  // not read is still bounded.
  const std::uint64_t native = std::uint64_t{png_get_rowbytes(png, info)} * height;
  const std::uint64_t rgba = std::uint64_t{width} * height * 4;
  if (native > memory_limit || rgba > memory_limit) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(limit_error(std::max(native, rgba), memory_limit));
  }

  // The transforms are chosen from the original colour type. 16-bit samples are stripped to 8,
  // palette and low-depth grey are expanded, tRNS becomes an alpha channel and grey is widened to
  // RGB. An opaque 0xff alpha is appended only when the image has neither an alpha channel nor
  // tRNS.
  const int color = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  // Makes png_read_image return the fully de-interlaced image for interlaced files.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // After the transforms a row must be four bytes a pixel; any other size raises a libpng error,
  // which the handler above reports.
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "unexpected pixel layout after conversion");

  image.width = width;
  image.height = height;
  // rgba was computed before the transforms as width x height x 4, matching the checked row size.
  image.rgba.resize(rgba);
  rows.resize(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.rgba.data() + std::size_t{y} * width * 4;
  png_read_image(png, rows.data());
  // Reads and checks the chunks after the image data; their contents are discarded.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

}  // namespace shell::png
