#pragma once

// The Node.js host launcher: resolves the install-tree paths, prepares the per-user
// directories, starts the host in a process group of its own, waits for its readiness
// line and later stops the whole group.
//
// Typical use, from the start-up task:
//
//   const HostTimings timings;                                         // the production ones
//   auto host = co_await HostProcess::launch(config, resource_dir, timings, choose_runner, groups);  // ~30 s
//   if (!host) { show *host.error() (it may name an occupied data store) ... }
//   load (*host)->url().text in the main window;
//   ... at exit: co_await (*host)->stop(); co_await groups->stop_all();  // also an unfinished launch

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_config.h"
#include "host_groups.h"

namespace node_host {

/// The install-tree paths that one launch uses, all under the resource directory.
struct HostPaths {
  std::filesystem::path node;            ///< Node.js executable (VELLMAR_WEXEL_NODE overrides)
  std::filesystem::path server;          ///< host entry script, the child's one argument
  std::filesystem::path app_dist;        ///< the child's working directory
  std::filesystem::path web_dist;        ///< web build handed to the host
  std::filesystem::path engine_dir;      ///< optional helper executables live here
  std::filesystem::path sidecar_python;  ///< packaged Python interpreter (must exist)

  /// Builds the paths from the read-only install tree. Fails only when none of the packaged
  /// Python candidates is a regular file: "packaged Python sidecar runtime is missing under {}".
  static std::expected<HostPaths, std::string> resolve(const std::filesystem::path& resource_dir,
                                                        const DesktopConfig& config);
};

/// Start of the one stdout line on which the host reports where it listens.
inline constexpr std::string_view kHostReadyPrefix = "TAVRIX_HOST_READY ";

/// The host's readiness record: {"host": string, "port": integer 0..65535}. Other keys are
/// ignored; a missing or mistyped key, or a key given twice, makes the record invalid.
struct ReadyRecord {
  std::string host;
  std::uint16_t port = 0;

  /// Parses the JSON text (surrounding whitespace allowed, nothing else after it).
  static std::expected<ReadyRecord, std::string> parse(std::string_view json_text);

  /// Empty when `line` is not a readiness line (it must begin with kHostReadyPrefix);
  /// otherwise the record, or the JSON reader's error text.
  static std::optional<std::expected<ReadyRecord, std::string>> from_line(std::string_view line);

  friend bool operator==(const ReadyRecord&, const ReadyRecord&) = default;
};

/// Where the host serves its page: `text` is "http://{host}:{port}/" with the readiness
/// record's host inserted unchanged. A launch gives only texts that the web engine parses as a
/// URL (wexel::web_origin); any other fails the launch with "invalid host URL {}" and ends the
/// host.
struct HostUrl {
  std::string text;
  std::string host;
  std::uint16_t port = 0;
};

/// How long a launch waits for readiness and how long a stop waits after SIGTERM. The
/// defaults are the production values; tests shorten them.
struct HostTimings {
  std::chrono::milliseconds ready_wait{30'000};
  std::chrono::milliseconds stop_grace{5'000};
};

/// The resource directory as the window shell reports it: the path, or its error text,
/// which a launch then fails with unchanged. A plain path converts implicitly.
using ResourceDir = std::expected<std::filesystem::path, std::string>;

/// Chooses the Python runner the host is given (its TAVRIX_PYTHON), once the paths are
/// resolved and the user data directory exists; reports its own problems and never stops
/// the launch. Nothing: no runner.
using RunnerChoice = std::function<std::optional<std::filesystem::path>(const HostPaths& paths,
                                                                        const std::filesystem::path& user_data_dir)>;

/// The running Node.js host: its process group and the URL it serves.
class HostProcess {
 public:
  /// Launches the host; resumes once it reports readiness or the launch fails. The error
  /// texts are fixed (for example "Node host did not become ready within 30 seconds"); the
  /// caller searches them for the markers of an occupied data store. A failure after the host
  /// started comes once its whole process group has been killed and has ended. The host is
  /// started through `groups` (not null), which tracks its group from then on: once
  /// `groups->stop_all()` has begun, no host starts ("failed to start Node host with {}: the
  /// program is ending") and a host that becomes ready is killed rather than handed out
  /// ("Node host not handed over: the program is ending"). A failure goes to `host-error.txt`
  /// (see diagnostics.h), except when the program's exit ended the launch: these two texts, and
  /// whatever ends the wait for readiness once `stop_all` has begun (the host its SIGTERM
  /// ended, say). Every argument is given: a braced default would be built inside the caller's
  /// co_await, which g++ 12 mishandles.
  static asio::awaitable<std::expected<std::shared_ptr<HostProcess>, std::string>> launch(
      DesktopConfig config, ResourceDir resource_dir, HostTimings timings, RunnerChoice choose_runner,
      std::shared_ptr<HostGroups> groups);

  /// SIGTERM to the host's process group and up to `stop_grace` for the whole group to end;
  /// then SIGKILL to the group if anything of it is left, also when the host itself ended in
  /// time. Resumes when the group has ended. Never fails (should the stop itself fail, the
  /// group gets SIGKILL at once and the failure is logged). A concurrent second call (this
  /// one's or `HostGroups::stop_all`'s) resumes after the first has finished, and a later one
  /// finds nothing to stop.
  asio::awaitable<void> stop();

  const HostUrl& url() const { return url_; }

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

 private:
  /// `group` holds the host, whose process id is also its process group id; a host never
  /// stopped is killed when the last owner of its group lets go. Its output streams belong to
  /// the reader tasks, which end with the pipes.
  HostProcess(std::shared_ptr<HostGroup> group, HostUrl url);

  /// A launch that handed no host out: its text, and whether it failed or the program's own
  /// exit ended it (`HostGroups::stop_all` had begun by the time its outcome was known), which
  /// is no launch failure to record.
  enum class Ended { Failed, ByExit };
  struct Unlaunched {
    std::string text;
    Ended ended = Ended::Failed;
  };

  static asio::awaitable<std::expected<std::shared_ptr<HostProcess>, Unlaunched>> launch_inner(
      const DesktopConfig& config, const ResourceDir& resource_dir, HostTimings timings,
      const RunnerChoice& choose_runner, HostGroups& groups);

  std::shared_ptr<HostGroup> group_;
  HostUrl url_;
};

}  // namespace node_host
