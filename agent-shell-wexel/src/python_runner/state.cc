/*
 * Keeps the runner's status and install context under two separately locked guards and turns them
 * into the snapshot the page receives. configure fills both from the start-up setup, set_phase
 * rewrites the progress fields and emits a fresh snapshot, and each function here releases one
 * lock before taking the other. A poisoned guard yields a fixed error status or no context instead
 * of a failure.
 */
#include "state.h"

#include <nlohmann/json.hpp>

#include "messages.h"

namespace fs = std::filesystem;

namespace python_runner {
namespace {

std::optional<std::string> path_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return display_path(*path);
}

}  // namespace

std::string PythonRunnerSnapshot::to_json() const {
  // Compact output with non-ASCII kept as is; invalid UTF-8 becomes U+FFFD instead of throwing.
  const auto text = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\"supported\":";
  out += supported ? "true" : "false";
  out += ",\"source\":" + text(source);
  out += ",\"phase\":" + text(phase);
  if (percent) out += ",\"percent\":" + std::to_string(*percent);
  if (downloaded_bytes) out += ",\"downloadedBytes\":" + std::to_string(*downloaded_bytes);
  if (total_bytes) out += ",\"totalBytes\":" + std::to_string(*total_bytes);
  if (message) out += ",\"message\":" + text(*message);
  if (default_url) out += ",\"defaultUrl\":" + text(*default_url);
  if (configured_url) out += ",\"configuredUrl\":" + text(*configured_url);
  if (active_runner) out += ",\"activeRunner\":" + text(*active_runner);
  if (configured_runner) out += ",\"configuredRunner\":" + text(*configured_runner);
  out += ",\"restartRequired\":";
  out += restart_required ? "true" : "false";
  out += "}";
  return out;
}

std::optional<RunnerContext> copy_context(PythonRunnerState& state) {
  auto context = state.context.lock();
  // A poisoned context reads as none, which snapshot reports as unsupported with no default URL.
  if (context.poisoned()) return std::nullopt;
  return *context;
}

void configure(PythonRunnerState& state, const RunnerSetup& setup) {
  std::optional<RunnerConfig> config = read_config(setup.user_data_dir);
  // A configuration whose runner is not an absolute path to a regular file is dropped, so the
  // source falls back to "default".
  if (config && !is_absolute_regular_file(config->runner)) config.reset();

  // Without an engine directory, a lock, or a lock entry for the platform, the context is left as
  // it was, not cleared.
  if (setup.engine_dir && setup.lock) {
    if (const PythonRunnerTarget* target = setup.lock->target(setup.platform)) {
      RunnerContext built{
          .user_data_dir = setup.user_data_dir,
          .node = setup.node,
          .engine_dir = *setup.engine_dir,
          .lock = *setup.lock,
          .platform = setup.platform,
          .target = *target,
          .downloadable = setup.downloadable,
      };
      auto context = state.context.lock();
      if (!context.poisoned()) *context = std::move(built);
    }
  }

  auto tracked = state.tracked.lock();
  if (tracked.poisoned()) return;
  tracked->source = config ? config->source : "default";
  tracked->configured_url = config ? config->url : std::nullopt;
  // With no usable configuration the configured runner is the active one, so no restart is
  // reported.
  tracked->configured_runner = config ? std::optional<fs::path>(config->runner) : setup.active_runner;
  tracked->active_runner = setup.active_runner;
}

PythonRunnerSnapshot snapshot(PythonRunnerState& state) {
  // Copied first, so the context lock is already released when the status lock is taken.
  const std::optional<RunnerContext> context = copy_context(state);
  PythonRunnerSnapshot out;
  {
    auto tracked = state.tracked.lock();
    if (tracked.poisoned()) {
      out.source = "default";
      out.phase = "error";
      out.message = std::string(messages::kStateUnavailable);
    } else {
      const Tracked& t = *tracked;
      out.source = t.source;
      out.phase = std::string(t.phase.name());
      out.percent = t.percent;
      out.downloaded_bytes = t.downloaded_bytes;
      out.total_bytes = t.total_bytes;
      out.message = t.message;
      out.configured_url = t.configured_url;
      out.active_runner = path_text(t.active_runner);
      out.configured_runner = path_text(t.configured_runner);
      out.restart_required = !same_runner(t.configured_runner, t.active_runner);
    }
  }
  // Supported needs both a context and a downloadable setup.
  out.supported = context && context->downloadable;
  if (context) out.default_url = default_url(*context);
  return out;
}

void emit_snapshot(const RunnerApp& app, const PythonRunnerSnapshot& snapshot) {
  if (app.emit) app.emit(messages::kEvent, snapshot.to_json());
}

void set_phase(const RunnerApp& app, RunnerPhase phase, std::optional<std::uint8_t> percent,
               std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total,
               std::optional<std::string> message) {
  {
    // The block ends before snapshot locks the status again; on a poisoned status nothing is
    // written, yet the event still goes out carrying the fixed error status.
    auto tracked = app.state->tracked.lock();
    if (!tracked.poisoned()) {
      tracked->phase = std::move(phase);
      tracked->percent = percent;
      tracked->downloaded_bytes = downloaded;
      tracked->total_bytes = total;
      tracked->message = std::move(message);
    }
  }
  emit_snapshot(app, snapshot(*app.state));
}

}  // namespace python_runner
