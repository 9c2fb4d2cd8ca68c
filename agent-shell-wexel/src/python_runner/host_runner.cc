/*
 * Picks the Python interpreter for a host launch and records the choice in the shared runner
 * state. An environment variable overrides everything; otherwise product.json's pythonRunner
 * selects none, sidecar, bundle or download. Bundle and download need the engine's lock and its
 * kPlatform entry, and download prefers the user's configured runner over the versioned default
 * install. Each settled branch configures a RunnerSetup copied from one base; errors and the
 * no-runner case return before configure.
 */
#include "host_runner.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "strict_json.h"

namespace fs = std::filesystem;

namespace python_runner {
// pythonRunner absent or null gives an empty optional, a string gives the mode, any other type an
// error.
std::expected<std::optional<std::string>, std::string> parse_product_runtime(std::string_view text) {
  auto doc = runner_json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  const runner_json::Record root(*doc, "");
  if (auto self = root.object("a product object"); !self) return std::unexpected(self.error());
  return root.optional_string("pythonRunner");
}

std::expected<std::optional<fs::path>, std::string> resolve_python_runner(PythonRunnerState& state,
                                                                          const node_host::HostPaths& paths,
                                                                          const fs::path& user_data_dir,
                                                                          std::string_view product_id) {
  using Result = std::expected<std::optional<fs::path>, std::string>;
  RunnerSetup base;
  base.user_data_dir = user_data_dir;
  base.node = paths.node;
  base.engine_dir = paths.engine_dir;

  // An empty but set variable also lands here and fails the absolute-file check.
  if (const char* from_env = std::getenv("TAVRIX_PYTHON")) {
    const fs::path runner(from_env);
    if (!is_absolute_regular_file(runner)) return std::unexpected("TAVRIX_PYTHON must name an existing absolute file");
    RunnerSetup setup = base;
    setup.active_runner = runner;
    // Only active_runner is set, so lock and downloadable keep RunnerSetup's defaults and the
    // state reads as unsupported.
    configure(state, setup);
    return Result(runner);
  }

  auto product_text = read_record_file(paths.app_dist / "products" / product_id / "product.json");
  if (!product_text) return std::unexpected(product_text.error());
  auto mode = parse_product_runtime(*product_text);
  if (!mode) return std::unexpected(mode.error());
  if (!*mode) return Result(std::nullopt);

  // Sidecar is decided before the lock is read, so it works with the lock missing or broken.
  if (**mode == "sidecar") {
    RunnerSetup setup = base;
    setup.active_runner = paths.sidecar_python;
    configure(state, setup);
    return Result(paths.sidecar_python);
  }

  // The lock is read before the mode is examined, so a broken lock names itself first.
  auto lock = PythonRunnerLock::read(paths.engine_dir / "python-runner-lock.json");
  if (!lock) return std::unexpected(lock.error());
  const PythonRunnerTarget* target = lock->target(kPlatform);
  if (target == nullptr) return std::unexpected("Python runner does not support " + std::string(kPlatform));

  std::optional<fs::path> runner;
  if (**mode == "bundle") {
    runner = paths.engine_dir / "python-runner" / target->runner;
    if (!is_regular_file_at(*runner)) return std::unexpected("bundled Python runner is missing");
  } else if (**mode == "download") {
    // An unusable configured runner falls back to the default install, which may itself be absent.
    runner = configured_runner(user_data_dir);
    if (!runner) runner = default_runner(user_data_dir, *lock, kPlatform, *target);
  } else {
    return std::unexpected("unsupported pythonRunner mode " + python_runner::quoted(**mode));
  }
  // An empty path counts as no runner, so configure never receives an empty active runner.
  if (runner && runner->empty()) runner.reset();

  RunnerSetup setup = base;
  setup.lock = *lock;
  setup.active_runner = runner;
  setup.downloadable = **mode == "download";
  configure(state, setup);
  return Result(runner);
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned code = c;
    std::size_t length = 1;
    // C1 control characters arrive as the two bytes C2 80..9F.
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(value[i + 1]) >= 0x80) {
      code = static_cast<unsigned char>(value[i + 1]);
      length = 2;
    } else if (c >= 0x20 && c != 0x7F) {
      out += value[i];
      continue;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
    out += buffer;
    // Skips a C1 pair's second byte; the loop increment covers the first.
    i += length - 1;
  }
  out += "\"";
  return out;
}

}  // namespace python_runner
