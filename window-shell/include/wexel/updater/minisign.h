#pragma once
// Verification of minisign signatures (Ed25519): the pre-hashed form (BLAKE2b-512 of the
// message, algorithm "ED") that the minisign tool makes by default, and the legacy form
// (the message itself, algorithm "Ed"). Only verification: nothing here signs.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace wexel::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  ///< the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  ///< over signature || trusted comment
};

/// Reads a public-key file: an "untrusted comment:" line, then the Base64 key line. The bare
/// key line alone is accepted too.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);

/// Reads the Base64 text of a whole public-key file (the form the build setting holds).
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64);

/// Reads a signature file: untrusted comment, signature, trusted comment, global signature.
std::expected<Signature, std::string> parse_signature(std::string_view file_text);

/// Checks the key id, the signature over `message` and the signature over the trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message);

/// Hex text of a key id as the minisign tool prints it (most significant byte first).
std::string key_id_text(const KeyId& id);

}  // namespace wexel::minisign
