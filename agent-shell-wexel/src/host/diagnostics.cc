#include "diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "wexel/utf8.h"

namespace node_host {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kExplainingMarkers = {
    "failed to start", "StoreAlreadyOwnedError", "storage upgrade blocked", "web build not found"};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// Opens a diagnostics file for writing, created (0666 before the umask) when missing; -1 when
/// that fails or the path names anything but a regular file (a FIFO nobody reads, a directory,
/// a device), which is then skipped without a word. The open never waits: a FIFO without a
/// reader, say, must not hold up the launch or a reader of the host's output.
int open_diag(const fs::path& file, int extra_flags) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags, 0666);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

void RecentLines::remember(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() == kCapacity) lines_.pop_front();
  lines_.emplace_back(line);
}

std::string RecentLines::format_host_exit(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    for (std::string_view marker : kExplainingMarkers) {
      if (it->find(marker) != std::string::npos) return std::string(prefix) + ": " + *it;
    }
  }
  return std::string(prefix);
}

void write_diag(const fs::path& dir, std::string_view name, std::string_view bytes) {
  const int fd = open_diag(dir / name, 0);
  if (fd < 0) return;
  // Emptied only now that it is known to be a regular file.
  if (::ftruncate(fd, 0) == 0) write_all(fd, bytes);
  ::close(fd);
}

void append_diag(const fs::path& dir, std::string_view name, std::string_view line) {
  const int fd = open_diag(dir / name, O_APPEND);
  if (fd < 0) return;
  std::string entry(line);
  entry.push_back('\n');
  write_all(fd, entry);  // one write, so the two readers' entries interleave by whole lines
  ::close(fd);
}

std::string host_spawn_text(const HostPaths& paths) {
  using wexel::display_path;
  return "node=" + display_path(paths.node) + "\nserver=" + display_path(paths.server) +
         "\napp_root=" + display_path(paths.app_dist) + "\nweb_dist=" + display_path(paths.web_dist) + "\n";
}

std::string host_ready_json(const ReadyRecord& record) {
  return "{\"host\":" + nlohmann::json(record.host).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\"port\":" + std::to_string(record.port) + "}";
}

std::string host_runtime_document(const fs::path& web_dist, const fs::path& sidecar_python,
                                  const std::optional<fs::path>& runner, const fs::path& engine_dir) {
  using wexel::display_path;
  nlohmann::json doc = nlohmann::json::object();  // keys come out sorted
  if (const fs::path proxy = engine_dir / "tavrix-egress-proxy"; is_file(proxy)) {
    doc["egressProxyBin"] = display_path(proxy);
  }
  if (runner && is_file(*runner)) doc["python"] = display_path(*runner);
  if (is_file(sidecar_python)) doc["sidecarPython"] = display_path(sidecar_python);
  doc["webDist"] = display_path(web_dist);
  if (const fs::path helper = engine_dir / "win-spawn-helper/win-spawn-helper.exe"; is_file(helper)) {
    doc["winSpawnHelper"] = display_path(helper);
  }
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

void record_launch_failure(std::string_view error) {
  const char* dir = std::getenv("VELLMAR_USER_DATA_DIR");
  if (dir == nullptr) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  write_diag(dir, "host-error.txt", error);
}

}  // namespace node_host
