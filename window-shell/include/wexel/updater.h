#pragma once
// The updater plug-in: checks a release manifest over HTTPS, downloads the package into memory,
// verifies its minisign signature against the built-in public key, and installs it by
// swapping the program's install tree.
//
// The manifest served at the endpoint is a JSON object:
//   "version"   release version text (required; the application judges it)
//   "url"       https URL of the package (required)
//   "signature" the whole minisign signature file of the package (required)
//   "notes"     free text (optional)
// Unknown keys are ignored; a key given twice is an error. An answer 204 No Content means
// that there is no release.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wexel/app.h"
#include "wexel/updater/fetch.h"
#include "wexel/updater/minisign.h"

namespace wexel {

/// Judges a release version against the running program: true when newer, an error text when
/// the version does not parse. The application owns its version scheme.
using VersionCheck = std::function<std::expected<bool, std::string>(std::string_view version)>;

struct UpdaterConfig {
  /// URL templates of the manifest; "{{target}}" and "{{arch}}" are filled in. Tried in order.
  std::vector<std::string> endpoints;
  /// Base64 text of the minisign public-key file every package must verify against.
  std::string pubkey;
  VersionCheck is_newer;
  /// The install tree that an install replaces; empty: the directory of the running program.
  std::filesystem::path install_tree;
  /// The program's file name within the tree; empty: the running program's name.
  std::string executable_name;
  std::uint64_t max_package_bytes = 1ull << 30;
  long connect_timeout_s = 30;
  long stall_timeout_s = 60;
  /// Replaces scheme, host and port of the endpoints (only builds for tests set it). The
  /// package is still verified against `pubkey`.
  std::optional<std::string> endpoint_origin;
};

struct Release {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
};

/// Reads a manifest; the error names the missing or mistyped key.
std::expected<Release, std::string> read_manifest(std::string_view json);

/// Fills "{{target}}" and "{{arch}}" with this platform's values ("linux", "x86_64").
std::string fill_endpoint(std::string_view url_template);

/// Puts `origin` ("scheme://host:port") in place of the URL's own origin.
std::string replace_origin(std::string_view url, std::string_view origin);

class Updater {
 public:
  /// Fails when the public key or the endpoints are unusable.
  static std::expected<Updater, std::string> create(UpdaterConfig config);

  /// The newer release the endpoint offers, nothing when there is none, or a failure text.
  std::expected<std::optional<Release>, std::string> check() const;

  /// The release's package, verified; a bad or missing signature is a failure and no bytes are
  /// handed over.
  std::expected<std::vector<std::uint8_t>, std::string> download(const Release& release,
                                                                 const fetch::ChunkCallback& on_chunk) const;

  /// Installs verified package bytes over the install tree.
  std::expected<void, std::string> install(std::span<const std::uint8_t> package) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
  minisign::PublicKey key_;
};

/// Registered as managed state by the updater plug-in; creates an updater per use, so that a
/// bad setting is reported where the updater is needed.
class UpdaterService {
 public:
  explicit UpdaterService(UpdaterConfig config) : config_(std::move(config)) {}
  std::expected<Updater, std::string> create() const { return Updater::create(config_); }

 private:
  UpdaterConfig config_;
};

std::unique_ptr<Plugin> updater_plugin(UpdaterConfig config);

}  // namespace wexel
