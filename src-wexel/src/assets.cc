/*
 * Holds a fixed table from asset key to Brotli-compressed bytes and decompresses an entry on each
 * read. get looks the key up through compressed and hands the bytes to brotli_decompress, so no
 * decompressed copy is kept between calls.
 */
#include "assets.h"

#include <brotli/decode.h>

// Declared here only; the bytes are defined in another translation unit and are never copied,
// since the table holds a span over them.
extern const unsigned char wexel_index_html_br[];
extern const std::size_t wexel_index_html_br_size;

namespace appctx {

EmbeddedAssets EmbeddedAssets::builtin() {
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> table;
  table.emplace("/index.html", std::span<const std::uint8_t>(wexel_index_html_br,
                                                             wexel_index_html_br_size));
  return EmbeddedAssets(std::move(table));
}

std::optional<std::span<const std::uint8_t>> EmbeddedAssets::compressed(std::string_view key) const {
  auto it = assets_.find(key);
  if (it == assets_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  auto data = compressed(key);
  if (!data) return std::nullopt;
  return brotli_decompress(*data);
}

// Decodes in 16 KiB passes, appending whatever each pass produced, until the decoder stops asking
// for more output room.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buf[16384];
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  // Freed before the result is judged, so the decoder is released on success and on failure alike.
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT with all input consumed means the stream was cut short; data after the
  // end of the stream is not accepted either.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace appctx
