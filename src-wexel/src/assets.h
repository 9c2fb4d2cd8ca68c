#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace appctx {

/// The web assets compiled into the program, each stored Brotli-compressed in read-only data and
/// decompressed when read.
class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;
  explicit EmbeddedAssets(std::map<std::string, std::span<const std::uint8_t>, std::less<>> assets)
      : assets_(std::move(assets)) {}

  /// The table of this program: one page, "/index.html".
  static EmbeddedAssets builtin();

  /// The decompressed content of the asset under exactly this key ("/index.html"); nothing when
  /// there is no such key or the stored data does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  /// The compressed bytes as stored.
  std::optional<std::span<const std::uint8_t>> compressed(std::string_view key) const;
  bool contains(std::string_view key) const { return assets_.contains(key); }
  const std::map<std::string, std::span<const std::uint8_t>, std::less<>>& entries() const {
    return assets_;
  }

 private:
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> assets_;
};

/// Decompresses a complete Brotli stream; nothing when it is corrupt or truncated.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data);

}  // namespace appctx
