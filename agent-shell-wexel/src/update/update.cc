/*
 * Runs the release-update cycle: it checks for a newer release, downloads it into memory, then
 * installs it on request or through install_pending, and reports each step as a JSON snapshot.
 * ShellUpdater adapts the platform updater to ReleaseUpdater. UpdatePorts bundles every outside
 * effect (updater creation, event emission, restart, environment switch, log), so the core
 * functions run against the live app via app_ports or against fakes. UpdateState holds a status
 * under status_mutex, a downloaded package under pending_mutex, and a check_lock that serializes
 * checks. start spawns a loop that checks every kCheckInterval; the App overloads answer "null"
 * when UpdateState is absent.
 */
#include "update/update.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "semver.h"
#include "wexel/process.h"
#include "wexel/runtime.h"
#include "wexel/text.h"

namespace update {
namespace {

// Holds the platform updater by value and forwards each call unchanged.
class ShellUpdater final : public ReleaseUpdater {
 public:
  explicit ShellUpdater(wexel::Updater updater) : updater_(std::move(updater)) {}
  std::expected<std::optional<wexel::Release>, std::string> check() override { return updater_.check(); }
  std::expected<std::vector<std::uint8_t>, std::string> download(const wexel::Release& release,
                                                                 const wexel::fetch::ChunkCallback& on_chunk) override {
    return updater_.download(release, on_chunk);
  }
  std::expected<void, std::string> install(std::span<const std::uint8_t> package) override {
    return updater_.install(package);
  }

 private:
  wexel::Updater updater_;
};

}  // namespace

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Checking: return "checking";
    case Phase::Downloading: return "downloading";
    case Phase::Ready: return "ready";
    case Phase::Installing: return "installing";
    case Phase::Error: return "error";
    case Phase::Disabled: return "disabled";
  }
  // Reached only for a value outside the enumerators, which then reads as idle.
  return "idle";
}

// ordered_json keeps keys in insertion order, and empty optionals are omitted. The replace handler
// substitutes U+FFFD for invalid UTF-8 in a message instead of throwing.
std::string AppReleaseSnapshot::to_json_text() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["enabled"] = enabled;
  out["phase"] = phase_name(phase);
  if (available_version) out["availableVersion"] = *available_version;
  if (percent) out["percent"] = *percent;
  if (message) out["message"] = *message;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only the exact text "0" disables updates; unset, empty or any other value leaves them on.
bool updates_enabled(const std::optional<std::string>& switch_value) {
  return !(switch_value && *switch_value == "0");
}

// With total 1000 and last 0, 49 bytes give 4900 / 1000 = 4, which is not published; 50 bytes give
// 5, which is. Multiplying by 100 saturates instead of wrapping, and the percent caps at 100. A
// repeat of the last value is dropped, and 100 is always published so the download shows complete.
// last_published + 5 is computed as int, so it cannot wrap at 255.
std::optional<std::uint8_t> progress_step(std::uint64_t received, std::optional<std::uint64_t> total,
                                          std::uint8_t last_published) {
  if (!total || *total == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = received > kMax / 100 ? kMax : received * 100;
  const auto p = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / *total, 100));
  if (p == last_published) return std::nullopt;
  if (p == 100 || p >= last_published + 5) return p;
  return std::nullopt;
}

// The disabled check comes before the lock, and a disabled snapshot carries no tracked fields,
// whatever the stored status.
AppReleaseSnapshot snapshot(UpdateState& state, const UpdatePorts& ports) {
  AppReleaseSnapshot snap;
  snap.version = state.version();
  snap.enabled = updates_enabled(ports.switch_value());
  if (!snap.enabled) {
    snap.phase = Phase::Disabled;
    return snap;
  }
  std::lock_guard guard(state.status_mutex);
  snap.phase = state.status.phase;
  snap.available_version = state.status.available_version;
  snap.percent = state.status.percent;
  snap.message = state.status.message;
  return snap;
}

// The inner scope releases status_mutex before snapshot takes it again, since std::mutex is not
// recursive.
void publish(UpdateState& state, const UpdatePorts& ports, Phase phase,
             std::optional<std::string> available_version, std::optional<std::uint8_t> percent,
             std::optional<std::string> message) {
  {
    std::lock_guard guard(state.status_mutex);
    state.status = Tracked{phase, std::move(available_version), percent, std::move(message)};
  }
  ports.emit(snapshot(state, ports));
}

bool has_pending(UpdateState& state) {
  std::lock_guard guard(state.pending_mutex);
  return state.pending.has_value();
}

asio::awaitable<void> check_once(UpdateState& state, UpdatePorts ports) {
  // Held for the whole check, so the loop and a page-triggered check queue up instead of
  // interleaving.
  const auto whole_check = co_await state.check_lock.lock();
  if (!updates_enabled(ports.switch_value())) {
    publish(state, ports, Phase::Disabled);
    co_return;
  }
  // A downloaded package waiting to be installed ends the check early, leaving the Ready status as
  // it was.
  if (has_pending(state)) co_return;
  publish(state, ports, Phase::Checking);

  // Each blocking step is named before its await: g++ 12 may destroy a closure built inside a
  // co_await expression twice.
  auto create = [&] { return ports.create_updater(); };
  auto updater = co_await wexel::on_blocking(std::move(create));
  // The log gets the full error text, while the page gets the clipped one.
  if (!updater) {
    ports.log(wexel::fill(kInitFailed, {updater.error()}));
    publish(state, ports, Phase::Error, {}, {}, wexel::clip_text(updater.error()));
    co_return;
  }
  auto check = [&] { return (*updater)->check(); };
  auto found = co_await wexel::on_blocking(std::move(check));
  if (!found) {
    ports.log(wexel::fill(kCheckFailed, {found.error()}));
    publish(state, ports, Phase::Error, {}, {}, wexel::clip_text(found.error()));
    co_return;
  }
  // An empty optional means no newer release, so the status returns to Idle with the up-to-date
  // message.
  if (!*found) {
    publish(state, ports, Phase::Idle, {}, {}, std::string(kUpToDate));
    co_return;
  }
  const wexel::Release release = std::move(**found);
  const std::string version = release.version;
  // Publishes 0 percent before the first chunk, so the page switches to downloading at once.
  publish(state, ports, Phase::Downloading, version, 0);

  // These live in the coroutine frame; on_chunk captures them by reference and runs only during
  // the awaited download.
  std::uint64_t received = 0;
  std::uint8_t last_percent = 0;
  auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    // Saturating add: a total past the uint64 maximum stays at the maximum rather than wrapping.
    received = chunk > std::numeric_limits<std::uint64_t>::max() - received ? std::numeric_limits<std::uint64_t>::max()
                                                                            : received + chunk;
    if (auto p = progress_step(received, total, last_percent)) {
      last_percent = *p;
      publish(state, ports, Phase::Downloading, version, *p);
    }
  };
  auto download = [&] { return (*updater)->download(release, on_chunk); };
  auto bytes = co_await wexel::on_blocking(std::move(download));
  if (!bytes) {
    ports.log(wexel::fill(kDownloadFailed, {bytes.error()}));
    publish(state, ports, Phase::Error, version, {}, wexel::clip_text(bytes.error()));
    co_return;
  }
  {
    std::lock_guard guard(state.pending_mutex);
    // Storing the package before publishing Ready means a snapshot showing Ready always has bytes
    // to install.
    state.pending = PendingUpdate{release, std::move(*bytes)};
  }
  publish(state, ports, Phase::Ready, version);
}

AppReleaseSnapshot app_release_snapshot(UpdateState& state, const UpdatePorts& ports) {
  return snapshot(state, ports);
}

asio::awaitable<AppReleaseSnapshot> app_release_check(UpdateState& state, UpdatePorts ports) {
  co_await check_once(state, ports);
  co_return snapshot(state, ports);
}

asio::awaitable<AppReleaseSnapshot> app_release_install(UpdateState& state, UpdatePorts ports) {
  // Installing while updates are off reports an error but leaves any pending package in place.
  if (!updates_enabled(ports.switch_value())) {
    publish(state, ports, Phase::Error, {}, {}, std::string(kNoInstallWhenOff));
    co_return snapshot(state, ports);
  }
  std::optional<PendingUpdate> pending;
  {
    std::lock_guard guard(state.pending_mutex);
    // Swapping the package out under the lock lets only one caller take it; a second caller finds
    // none and just gets the snapshot.
    pending.swap(state.pending);
  }
  if (!pending) co_return snapshot(state, ports);
  const std::string version = pending->release.version;
  publish(state, ports, Phase::Installing, version);
  std::optional<std::string> lost;
  try {
    // A fresh updater is created inside the blocking call, since check_once's updater does not
    // outlive that check.
    auto install = [&]() -> std::expected<void, std::string> {
      auto updater = ports.create_updater();
      if (!updater) return std::unexpected(updater.error());
      return (*updater)->install(pending->bytes);
    };
    auto installed = co_await wexel::on_blocking(std::move(install));
    // The package is dropped whether the install worked or not, so after a failure the next check
    // downloads again.
    pending.reset();
    if (installed) {
      ports.restart();
    } else {
      ports.log(wexel::fill(kInstallFailed, {installed.error()}));
      publish(state, ports, Phase::Error, version, {}, wexel::clip_text(installed.error()));
    }
  } catch (const std::exception& e) {
    lost = e.what();
  }
  // The install worker broke down before it could report: the page hears of it, the log
  // does not.
  if (lost) publish(state, ports, Phase::Error, version, {}, wexel::clip_text(*lost));
  co_return snapshot(state, ports);
}

// Works synchronously and holds pending_mutex through the whole install, so a concurrent
// app_release_install waits. Nothing is published, and a failure is only logged.
void install_pending(UpdateState& state, const UpdatePorts& ports) {
  std::lock_guard guard(state.pending_mutex);
  if (!state.pending) return;
  PendingUpdate pending = std::move(*state.pending);
  state.pending.reset();
  auto updater = ports.create_updater();
  auto installed =
      updater ? (*updater)->install(pending.bytes) : std::expected<void, std::string>(std::unexpected(updater.error()));
  if (!installed) ports.log(wexel::fill(kInstallFailed, {installed.error()}));
}

// --- on the running application

UpdatePorts app_ports(const wexel::App& app) {
  // Each port captures app by value, so the ports outlive the call that built them.
  UpdatePorts ports;
  ports.create_updater = [app]() -> std::expected<std::unique_ptr<ReleaseUpdater>, std::string> {
    auto service = app.try_state<wexel::UpdaterService>();
    // An absent UpdaterService becomes an error string instead of an exception, so callers take
    // their usual failure path.
    if (!service) return std::unexpected(std::string("the updater plug-in is not loaded"));
    auto updater = service->create();
    if (!updater) return std::unexpected(updater.error());
    return std::make_unique<ShellUpdater>(std::move(*updater));
  };
  ports.emit = [app](const AppReleaseSnapshot& snap) { app.emit_json_text(kEvent, snap.to_json_text()); };
  ports.restart = [app] { app.restart(); };
  // Read from the environment on every call, so a changed switch applies at the next check or
  // install.
  ports.switch_value = []() -> std::optional<std::string> {
    const char* value = std::getenv(std::string(kEnvSwitch).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  // Flushes each line so log output is not held in a buffer.
  ports.log = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  };
  return ports;
}

wexel::UpdaterConfig updater_config(std::vector<std::string> endpoints, std::string pubkey,
                                    std::string running_version) {
  wexel::UpdaterConfig config;
  config.endpoints = std::move(endpoints);
  config.pubkey = std::move(pubkey);
  // Both versions are parsed on each comparison, and either one failing to parse is an error. Only
  // a strictly greater offered version counts as newer, so an equal one does not.
  config.is_newer = [running = std::move(running_version)](std::string_view text) -> std::expected<bool, std::string> {
    auto current = appctx::SemVer::parse(running);
    if (!current) return std::unexpected(wexel::fill("the running version {} is not a semantic version", {running}));
    auto offered = appctx::SemVer::parse(text);
    if (!offered) return std::unexpected(wexel::fill("invalid manifest: version {} is not a semantic version", {text}));
    return *offered > *current;
  };
  return config;
}

namespace {

// The shared_ptr keeps the state alive as long as the loop runs. The loop waits the interval after
// every check, failed ones included, and never returns.
asio::awaitable<void> update_loop(std::shared_ptr<UpdateState> state, UpdatePorts ports) {
  for (;;) {
    co_await check_once(*state, ports);
    co_await wexel::sleep_for(kCheckInterval);
  }
}

}  // namespace

void start(const wexel::App& app) {
  auto ports = app_ports(app);
  // If updates are off at launch, no loop starts, although a page can still trigger a check later.
  if (!updates_enabled(ports.switch_value())) return;
  auto state = app.try_state<UpdateState>();
  if (!state) return;
  wexel::Runtime::instance().spawn(update_loop(std::move(state), std::move(ports)));
}

std::string app_release_snapshot(const wexel::App& app) {
  auto state = app.try_state<UpdateState>();
  // "null" is the JSON answer the page gets when no UpdateState is registered.
  return state ? app_release_snapshot(*state, app_ports(app)).to_json_text() : "null";
}

asio::awaitable<std::string> app_release_check(const wexel::App& app) {
  auto state = app.try_state<UpdateState>();
  if (!state) co_return "null";
  // Named before the await: this compiler's coroutines mishandle temporaries that need
  // destroying inside an awaited expression.
  UpdatePorts ports = app_ports(app);
  // The snapshot is serialized only after the check completes, so the page receives the final
  // phase.
  const AppReleaseSnapshot answer = co_await app_release_check(*state, std::move(ports));
  co_return answer.to_json_text();
}

asio::awaitable<std::string> app_release_install(const wexel::App& app) {
  auto state = app.try_state<UpdateState>();
  if (!state) co_return "null";
  UpdatePorts ports = app_ports(app);
  const AppReleaseSnapshot answer = co_await app_release_install(*state, std::move(ports));
  co_return answer.to_json_text();
}

void install_pending(const wexel::App& app) {
  if (auto state = app.try_state<UpdateState>()) install_pending(*state, app_ports(app));
}

}  // namespace update
