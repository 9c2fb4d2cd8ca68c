#pragma once
// What a host launch leaves behind for diagnosis: the files in the user data directory and
// the host's recent output lines, from which a failed launch takes the host's own
// explanation. Every file write is best-effort: a failure is dropped silently. They are
// written only as regular files and never wait: a path that names anything else (a FIFO, a
// directory, a device) is skipped the same way.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host.h"

namespace node_host {

/// The host's last output lines of one launch (both streams, in arrival order), at most 40.
class RecentLines {
 public:
  static constexpr std::size_t kCapacity = 40;

  void remember(std::string_view line);

  /// `prefix`, followed by ": " and the newest line that carries one of the markers by which
  /// a host explains a failure ("failed to start", "StoreAlreadyOwnedError", "storage upgrade
  /// blocked", "web build not found"); `prefix` alone when no remembered line does.
  std::string format_host_exit(std::string_view prefix) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

/// Creates or replaces `dir`/`name` with `bytes`.
void write_diag(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

/// Appends `line` and a newline to `dir`/`name`, creating it (0666 before the umask).
void append_diag(const std::filesystem::path& dir, std::string_view name, std::string_view line);

/// `host-spawn.txt`: node, server, app_root and web_dist, one "key=path" line each.
std::string host_spawn_text(const HostPaths& paths);

/// `host-ready.json`: the record, compact, host first.
std::string host_ready_json(const ReadyRecord& record);

/// `host-runtime.json`: sorted keys, two-space indent; optional files only when they are
/// regular files at the moment of writing.
std::string host_runtime_document(const std::filesystem::path& web_dist, const std::filesystem::path& sidecar_python,
                                  const std::optional<std::filesystem::path>& runner,
                                  const std::filesystem::path& engine_dir);

/// A failed launch's text goes to `host-error.txt` in the directory that VELLMAR_USER_DATA_DIR
/// names (created when missing); nothing is written when the variable is not set. Not for a
/// launch that the program's own exit ended.
void record_launch_failure(std::string_view error);

}  // namespace node_host
