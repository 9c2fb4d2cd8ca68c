/*
 * Reads minisign public keys and signature files and checks a message against them with libsodium.
 * parse_public_key and parse_signature split the text into lines, Base64-decode the key or
 * signature lines and copy fixed byte ranges out of the result. verify needs both results: it
 * compares their key ids, then checks the Ed25519 signature over the message, or over its BLAKE2b
 * digest for the prehashed algorithm. It then checks the second signature, which covers the first
 * signature plus the trusted comment. Each public entry point calls sodium_init first.
 */
#include "wexel/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "wexel/text.h"

namespace wexel::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // Three bytes come from each four characters, so this bound fits any valid input. For a
  // 56-character key line the buffer holds 45 bytes and len ends at 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored. Requiring end to reach the last character refuses trailing text
  // where the decoder would otherwise just stop.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("invalid Base64 text"));
  }
  out.resize(len);
  return out;
}

// Splits text into lines without their line ends; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A CR before the LF is dropped, so files with CRLF line ends parse the same as LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void ensure_sodium() {
  // Thread-safe and idempotent; it only fails when no random source exists, which
  // verification does not need.
  if (sodium_init() < 0) return;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // The tool prints the id as a little-endian 64-bit number in hexadecimal, without leading
  // zeros: the same text names the same key in its files and in our messages.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Walks the bytes from last to first, so the most significant byte prints first. Bytes 01 00 00
  // 00 00 00 00 00 give 0000000000000001, which is cut to 1.
  for (std::size_t i = id.size(); i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  const std::size_t first = out.find_first_not_of('0');
  // An all-zero id would leave nothing after the cut, so it prints as 0.
  return first == std::string::npos ? "0" : out.substr(first);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  ensure_sodium();
  auto lines = lines_of(file_text);
  std::string_view key_line;
  // A bare key line is accepted on its own. Otherwise the first line must be the untrusted comment
  // and the second the key, and any later lines are ignored.
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() >= 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return std::unexpected(std::string("invalid public key: expected a comment line and a key line"));
  }
  auto raw = decode_base64(trim(key_line));
  if (!raw) return std::unexpected("invalid public key: " + raw.error());
  // The 42 bytes are two algorithm bytes, an eight-byte key id and a 32-byte Ed25519 public key,
  // copied out below at offsets 2 and 10.
  if (raw->size() != 42) return std::unexpected(std::string("invalid public key: wrong length"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected(std::string("invalid public key: unsupported algorithm"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// The input is the whole key file, comment line included, Base64-encoded once more; it is decoded
// and handed to parse_public_key as text.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64) {
  ensure_sodium();
  auto file = decode_base64(trim(base64));
  if (!file) return std::unexpected("invalid public key: " + file.error());
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  ensure_sodium();
  auto lines = lines_of(file_text);
  // This line order is required: untrusted comment, signature, trusted comment, then the trusted
  // comment's signature. Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("invalid signature: not a minisign signature file"));
  }
  auto raw = decode_base64(trim(lines[1]));
  // 74 bytes: two algorithm bytes, the eight-byte key id and a 64-byte signature.
  if (!raw || raw->size() != 74) return std::unexpected(std::string("invalid signature: bad signature line"));
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.algorithm = Algorithm::Legacy;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return std::unexpected(std::string("invalid signature: unsupported algorithm"));
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Only the text after the prefix is kept; verify checks the global signature over exactly these
  // bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(trim(lines[3]));
  if (!global || global->size() != 64) {
    return std::unexpected(std::string("invalid signature: bad trusted-comment signature line"));
  }
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> message) {
  ensure_sodium();
  if (sig.key_id != key.key_id) {
    return std::unexpected(fill("signature was made with key {}, not with the trusted key {}",
                                {key_id_text(sig.key_id), key_id_text(key.key_id)}));
  }
  int bad;
  if (sig.algorithm == Algorithm::Prehashed) {
    // The digest is taken with no key at crypto_generichash_BYTES_MAX (64) bytes, and that digest
    // is what the Ed25519 signature must cover.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data());
  }
  if (bad) return std::unexpected(std::string("signature verification failed"));
  // The global signature covers the 64 signature bytes followed by the trusted comment text. An
  // altered comment therefore fails even when the data signature holds.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data())) {
    return std::unexpected(std::string("trusted comment signature verification failed"));
  }
  return {};
}

}  // namespace wexel::minisign
