#pragma once
// The Python runner's records and files: the lock file of the install tree, the runner
// configuration in the user data directory, the install places of downloaded runners and
// the default archive's URL. Nothing here locks or talks to the page.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace python_runner {

/// The only platform key this build looks up in the lock.
inline constexpr std::string_view kPlatform = "linux-x64";

/// One entry of the lock's "targets".
struct PythonRunnerTarget {
  std::string triple;  ///< third field of the default archive's file name
  std::string sha256;  ///< digest of the default archive, handed to the installer unchanged
  std::string runner;  ///< the interpreter's path relative to an install directory

  friend bool operator==(const PythonRunnerTarget&, const PythonRunnerTarget&) = default;
};

/// `python-runner-lock.json` of the engine directory.
struct PythonRunnerLock {
  std::string version;
  std::string python_version;
  std::string python_build_standalone_release;
  std::map<std::string, PythonRunnerTarget> targets;

  /// Parses the lock's text. Every target must be valid, whatever platform it stands under;
  /// a platform key given twice counts with its last occurrence.
  static std::expected<PythonRunnerLock, std::string> parse(std::string_view text);

  /// Reads and parses the file: the read error's text, or the parse error's.
  static std::expected<PythonRunnerLock, std::string> read(const std::filesystem::path& file);

  const PythonRunnerTarget* target(std::string_view platform) const;

  friend bool operator==(const PythonRunnerLock&, const PythonRunnerLock&) = default;
};

/// `python-runner/config.json` of the user data directory.
struct RunnerConfig {
  std::string source;               ///< "default", "url" or "local"; not checked on reading
  std::optional<std::string> url;   ///< where a downloaded runner came from
  std::optional<std::string> path;  ///< the picked interpreter (local source only)
  std::filesystem::path runner;     ///< the runner's Python executable

  friend bool operator==(const RunnerConfig&, const RunnerConfig&) = default;
};

/// What an install needs; exists only with a readable lock that has the platform's target.
struct RunnerContext {
  std::filesystem::path user_data_dir;
  std::filesystem::path node;
  std::filesystem::path engine_dir;
  PythonRunnerLock lock;
  std::string platform;
  PythonRunnerTarget target;
  bool downloadable = false;
};

/// The runner's own phases.
enum class Phase { Idle, Downloading, Ready, Error };

/// Where the runner stands: one of its own phases, or a phase the installer reported by name
/// ("extracting", say), which the page sees as it was written.
class RunnerPhase {
 public:
  RunnerPhase(Phase phase = Phase::Idle) : phase_(phase) {}
  static RunnerPhase reported(std::string text) {
    RunnerPhase out;
    out.reported_ = std::move(text);
    return out;
  }
  /// "idle", "downloading", "ready", "error", or the installer's text.
  std::string_view name() const;
  friend bool operator==(const RunnerPhase&, const RunnerPhase&) = default;

 private:
  Phase phase_;
  std::optional<std::string> reported_;
};

/// The runner status every answer to the page is built from, in its start-up state.
struct Tracked {
  std::string source = "default";
  RunnerPhase phase;
  std::optional<std::uint8_t> percent;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> message;
  std::optional<std::string> configured_url;
  std::optional<std::filesystem::path> active_runner;
  std::optional<std::filesystem::path> configured_runner;
};

/// The bytes of a record file of at most 1 MiB (a regular file, links followed), or the read
/// error's text.
std::expected<std::string, std::string> read_record_file(const std::filesystem::path& file);

/// Parses a configuration text; an error text for everything that makes it unreadable.
std::expected<RunnerConfig, std::string> parse_config(std::string_view text);

/// The configuration's exact written form (pretty, two-space indent, no final newline).
std::expected<std::string, std::string> render_config(const RunnerConfig& config);

/// The configuration of `user_data_dir`; nothing when missing or unreadable in any way.
std::optional<RunnerConfig> read_config(const std::filesystem::path& user_data_dir);

/// Replaces the configuration file through `config.json.tmp` and one rename. Writes are
/// serialised within the program, so the shared temporary file never mixes two writers.
std::expected<void, std::string> write_config(const std::filesystem::path& user_data_dir,
                                              const RunnerConfig& config);

/// The configuration's runner when it is an absolute path of an existing regular file.
std::optional<std::filesystem::path> configured_runner(const std::filesystem::path& user_data_dir);

/// The installed default runner for `platform`, when it is an existing regular file.
std::optional<std::filesystem::path> default_runner(const std::filesystem::path& user_data_dir,
                                                    const PythonRunnerLock& lock, std::string_view platform,
                                                    const PythonRunnerTarget& target);

std::filesystem::path default_destination(const RunnerContext& context);
std::filesystem::path custom_destination(const RunnerContext& context, std::string_view url);
std::string default_url(const RunnerContext& context);

/// The base that `default_url` starts with: a build setting, an absolute URL ending in "/".
std::string_view default_download_base();

/// A path that names a regular file, symbolic links followed; never one that holds a NUL.
bool is_regular_file_at(const std::filesystem::path& path);

/// An absolute path that names a regular file, symbolic links followed.
bool is_absolute_regular_file(const std::filesystem::path& path);

/// Paths compared component by component: repeated separators, a trailing separator and
/// "." components do not matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool same_runner(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

/// A path as text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace python_runner
