#pragma once
// Application self-update: the status the page sees, the background check with its download,
// the install on request (then a restart) and the install of a waiting release at exit.
//
// The bodies below take the state and a set of ports, so that tests follow them without a
// window; `app_ports` binds the ports to the running application.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "wexel/app.h"
#include "wexel/async_lock.h"
#include "wexel/updater.h"

namespace update {

inline constexpr std::string_view kEvent = "app-update-state";
inline constexpr std::string_view kEnvSwitch = "VELLMAR_APP_UPDATE";
inline constexpr std::string_view kUpToDate = "已是最新";
inline constexpr std::string_view kNoInstallWhenOff = "开发构建不安装更新";
inline constexpr std::string_view kInitFailed = "[updater] initialization failed: {}";
inline constexpr std::string_view kCheckFailed = "[updater] check failed: {}";
inline constexpr std::string_view kDownloadFailed = "[updater] download failed: {}";
inline constexpr std::string_view kInstallFailed = "[updater] install failed: {}";
/// Time between two checks of the loop.
inline constexpr std::chrono::seconds kCheckInterval{14'400};

/// Where the update stands; the page sees the phase's name.
enum class Phase { Idle, Checking, Downloading, Ready, Installing, Error, Disabled };

/// "idle", "checking", "downloading", "ready", "installing", "error" or "disabled".
std::string_view phase_name(Phase phase);

/// The update status as it is stored.
struct Tracked {
  Phase phase = Phase::Idle;
  std::optional<std::string> available_version;
  std::optional<std::uint8_t> percent;
  std::optional<std::string> message;
};

/// The status as the page sees it.
struct AppReleaseSnapshot {
  std::string version;
  bool enabled = true;
  Phase phase = Phase::Idle;
  std::optional<std::string> available_version;
  std::optional<std::uint8_t> percent;
  std::optional<std::string> message;

  /// Compact JSON with the keys in field order; absent values are left out.
  std::string to_json_text() const;
};

/// The updater as this module uses it (the window shell's updater in the program).
class ReleaseUpdater {
 public:
  virtual ~ReleaseUpdater() = default;
  virtual std::expected<std::optional<wexel::Release>, std::string> check() = 0;
  virtual std::expected<std::vector<std::uint8_t>, std::string> download(const wexel::Release& release,
                                                                         const wexel::fetch::ChunkCallback& on_chunk) = 0;
  virtual std::expected<void, std::string> install(std::span<const std::uint8_t> package) = 0;
};

struct PendingUpdate {
  wexel::Release release;
  std::vector<std::uint8_t> bytes;
};

/// What the bodies do to the world.
struct UpdatePorts {
  std::function<std::expected<std::unique_ptr<ReleaseUpdater>, std::string>()> create_updater;
  std::function<void(const AppReleaseSnapshot&)> emit;
  std::function<void()> restart;
  /// The value of VELLMAR_APP_UPDATE, nothing when unset.
  std::function<std::optional<std::string>()> switch_value;
  /// Writes one line to standard error.
  std::function<void(const std::string&)> log;
};

/// Managed state: status, the waiting release and the lock held for a whole check.
class UpdateState {
 public:
  /// `version`: the running application's version text.
  explicit UpdateState(std::string version) : version_(std::move(version)) {}

  const std::string& version() const { return version_; }

  std::mutex status_mutex;
  Tracked status;
  std::mutex pending_mutex;
  std::optional<PendingUpdate> pending;
  wexel::AsyncLock check_lock;

 private:
  std::string version_;
};

/// False exactly when the switch is the text "0".
bool updates_enabled(const std::optional<std::string>& switch_value);

/// The percent to publish after `received` bytes, or nothing: only with a known non-zero
/// total, and only a step of at least 5 points beyond `last_published`, or 100.
std::optional<std::uint8_t> progress_step(std::uint64_t received, std::optional<std::uint64_t> total,
                                          std::uint8_t last_published);

AppReleaseSnapshot snapshot(UpdateState& state, const UpdatePorts& ports);
void publish(UpdateState& state, const UpdatePorts& ports, Phase phase,
             std::optional<std::string> available_version = {}, std::optional<std::uint8_t> percent = {},
             std::optional<std::string> message = {});
bool has_pending(UpdateState& state);
/// One check, with the download when a newer release exists. The updater's blocking work runs
/// on the run time's blocking threads; the task holds the check lock meanwhile.
asio::awaitable<void> check_once(UpdateState& state, UpdatePorts ports);
/// Installs a waiting release, at exit: nothing is published and nothing restarts.
void install_pending(UpdateState& state, const UpdatePorts& ports);

// The three page commands; each answers the status.
AppReleaseSnapshot app_release_snapshot(UpdateState& state, const UpdatePorts& ports);
asio::awaitable<AppReleaseSnapshot> app_release_check(UpdateState& state, UpdatePorts ports);
asio::awaitable<AppReleaseSnapshot> app_release_install(UpdateState& state, UpdatePorts ports);

// --- on the running application

/// The ports bound to the application: its updater plug-in, its events, its restart.
UpdatePorts app_ports(const wexel::App& app);

/// The updater configuration from the build's update settings and the running version.
wexel::UpdaterConfig updater_config(std::vector<std::string> endpoints, std::string pubkey,
                                    std::string running_version);

/// Starts the loop on the run time (a check at once, then every 4 hours) unless updates are off.
void start(const wexel::App& app);

/// The command bodies on the application; each answers the snapshot as compact JSON text with
/// its keys in order (for `Resolver::resolve_json_text`; "null" only when no `UpdateState` is
/// registered, which the assembly always does). The snapshot answers at once; the check and the
/// install are tasks for the run time.
std::string app_release_snapshot(const wexel::App& app);
asio::awaitable<std::string> app_release_check(const wexel::App& app);
asio::awaitable<std::string> app_release_install(const wexel::App& app);

/// Installs a waiting release on the way out (the run-event callback's exit step).
void install_pending(const wexel::App& app);

/// Adjusts the updater configuration for the build. A release build changes nothing; the
/// build for the update tests takes the endpoint's origin and the stall time from
/// VELLMAR_UPDATE_TEST_ORIGIN and VELLMAR_UPDATE_TEST_STALL_SECONDS. Defined by the program
/// target, not by this library.
void apply_build_overrides(wexel::UpdaterConfig& config);

}  // namespace update
