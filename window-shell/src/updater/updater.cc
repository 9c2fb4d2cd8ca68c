/*
 * Checks update endpoints for a release manifest, downloads and verifies the package, and installs
 * it. Updater::create validates the configuration and parses the trusted key. check walks the
 * endpoints and reads the first manifest that arrives, using read_manifest and the configured
 * version test. download fetches release.url and returns the bytes only after minisign
 * verification against that key, and install hands them to package::install. UpdaterPlugin
 * registers an UpdaterService built from the configuration with the app.
 */
#include "wexel/updater.h"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "wexel/json.h"
#include "wexel/process.h"
#include "wexel/text.h"
#include "wexel/updater/package.h"

namespace wexel {
namespace {

// 1 << 20 bytes, one MiB, passed to the manifest fetch as its max_bytes.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
}

std::expected<std::string, std::string> required_string(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::unexpected(fill("invalid manifest: missing key {}", {key}));
  if (!it->is_string()) return std::unexpected(fill("invalid manifest: {} is not a string", {key}));
  return it->get<std::string>();
}

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterConfig config) : config_(std::move(config)) {}
  std::string_view name() const override { return "updater"; }
  // config_ is moved into the service, so the plugin's copy is left moved-from after this call.
  std::expected<void, std::string> initialize(App& app) override {
    (void)startup_executable();
    app.manage(std::make_shared<UpdaterService>(std::move(config_)));
    return {};
  }

 private:
  UpdaterConfig config_;
};

}  // namespace

std::expected<Release, std::string> read_manifest(std::string_view text) {
  // A key given twice in one object is refused, not silently resolved.
  auto parsed = json::parse(text);
  if (!parsed) {
    // A duplicate key is told apart from other parse errors only by the parser's message prefix.
    const bool duplicate = parsed.error().what.starts_with("duplicate field");
    return std::unexpected(std::string(duplicate ? "invalid manifest: a key is given twice" : "invalid manifest: not JSON"));
  }
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(std::string("invalid manifest: not a JSON object"));
  Release release;
  auto version = required_string(doc, "version");
  if (!version) return std::unexpected(version.error());
  auto url = required_string(doc, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = required_string(doc, "signature");
  if (!signature) return std::unexpected(signature.error());
  // The https check runs only after all three required keys are found, so a missing key is
  // reported first.
  if (!url->starts_with("https://")) return std::unexpected(std::string("invalid manifest: url is not https"));
  // The download would fetch only what stands before a NUL.
  if (url->find('\0') != std::string::npos) return std::unexpected(std::string("invalid manifest: url holds a NUL byte"));
  release.version = std::move(*version);
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  // notes is optional, and an explicit null counts as absent.
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid manifest: notes is not a string"));
    release.notes = it->get<std::string>();
  }
  return release;
}

std::string fill_endpoint(std::string_view url_template) {
  std::string url(url_template);
  utsname u{};
  // When uname fails the architecture falls back to x86_64. On such a machine a template ending in
  // {{target}}/{{arch}} ends in linux/x86_64.
  std::string arch = ::uname(&u) == 0 ? u.machine : "x86_64";
  replace_all(url, "{{target}}", "linux");
  replace_all(url, "{{arch}}", arch);
  return url;
}

std::string replace_origin(std::string_view url, std::string_view origin) {
  std::size_t scheme = url.find("://");
  std::size_t path = scheme == std::string_view::npos ? 0 : url.find('/', scheme + 3);
  if (path == std::string_view::npos) path = url.size();
  return std::string(origin) + std::string(url.substr(path));
}

std::expected<Updater, std::string> Updater::create(UpdaterConfig config) {
  // Every configured endpoint must be https before any request is made.
  if (config.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  for (const auto& endpoint : config.endpoints) {
    if (!endpoint.starts_with("https://")) {
      return std::unexpected(fill("update endpoint {} is not an https URL", {endpoint}));
    }
  }
  if (!config.is_newer) return std::unexpected(std::string("no version check is configured"));
  auto key = minisign::parse_public_key_base64(config.pubkey);
  if (!key) return std::unexpected(key.error());
  // An empty install tree or executable name defaults to the running executable's directory or
  // file name.
  if (config.install_tree.empty()) config.install_tree = startup_executable().parent_path();
  if (config.executable_name.empty()) config.executable_name = startup_executable().filename().string();
  Updater updater;
  updater.config_ = std::move(config);
  updater.key_ = *key;
  return updater;
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  fetch::Options options;
  options.accept = "application/json";
  options.max_bytes = kMaxManifestBytes;
  options.connect_timeout_s = config_.connect_timeout_s;
  options.stall_timeout_s = config_.stall_timeout_s;
  options.status_failure = "Manifest request failed with status";
  std::string failures;
  for (const auto& endpoint : config_.endpoints) {
    std::string url = fill_endpoint(endpoint);
    if (config_.endpoint_origin) url = replace_origin(url, *config_.endpoint_origin);
    auto response = fetch::get(url, options);
    // A failed request moves on to the next endpoint and adds its message to a list joined by ";
    // ". If every endpoint fails, that joined text is the error.
    if (!response) {
      failures += (failures.empty() ? "" : "; ") + response.error();
      continue;
    }
    // The first endpoint that answers decides. 204 means no update, and an invalid manifest or
    // failed version test is returned without trying later endpoints.
    if (response->status == 204) return std::nullopt;
    auto release = read_manifest(
        std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
    if (!release) return std::unexpected(release.error());
    auto newer = config_.is_newer(release->version);
    if (!newer) return std::unexpected(newer.error());
    if (!*newer) return std::nullopt;
    return std::move(*release);
  }
  return std::unexpected(failures);
}

std::expected<std::vector<std::uint8_t>, std::string> Updater::download(const Release& release,
                                                                        const fetch::ChunkCallback& on_chunk) const {
  // A signature that cannot be read fails before any byte is fetched.
  auto signature = minisign::parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  fetch::Options options;
  options.accept = "application/octet-stream";
  options.max_bytes = config_.max_package_bytes;
  options.connect_timeout_s = config_.connect_timeout_s;
  options.stall_timeout_s = config_.stall_timeout_s;
  options.status_failure = "Download request failed with status";
  auto response = fetch::get(release.url, options, on_chunk);
  if (!response) return std::unexpected(response.error());
  // The whole body is verified in memory first, so unverified bytes never leave this method.
  if (auto verified = minisign::verify(key_, *signature, response->body); !verified) {
    return std::unexpected(verified.error());
  }
  return std::move(response->body);
}

std::expected<void, std::string> Updater::install(std::span<const std::uint8_t> package) const {
  return package::install(package, config_.install_tree, config_.executable_name);
}

std::unique_ptr<Plugin> updater_plugin(UpdaterConfig config) {
  return std::make_unique<UpdaterPlugin>(std::move(config));
}

}  // namespace wexel
