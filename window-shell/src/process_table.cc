/*
 * Reads the process table from /proc behind the ProcessTable interface, so the checks built on it
 * can run against another table. ProcFs lists numeric /proc entries as pids and returns each stat
 * file's raw text. parse_stat extracts the state and process group. group_has_live_member scans
 * every listed process for a member of a group that is not a zombie, and answers yes when it
 * cannot tell.
 */
#include "wexel/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace wexel {
namespace {

class ProcFs final : public ProcessTable {
 public:
  std::expected<std::vector<pid_t>, int> processes() const override {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::unexpected(errno);
    std::vector<pid_t> ids;
    for (;;) {
      // Cleared before each readdir so the end of the directory (null with errno 0) can be told
      // from a read error.
      errno = 0;
      const dirent* entry = ::readdir(proc);
      if (entry == nullptr) break;
      pid_t pid = 0;
      const char* name = entry->d_name;
      const char* end = name + std::char_traits<char>::length(name);
      auto [rest, ec] = std::from_chars(name, end, pid);
      // Skips names like "self" and partly numeric names such as "12a", where rest stops before
      // end.
      if (ec == std::errc() && rest == end && pid > 0) ids.push_back(pid);
    }
    const int error = errno;
    ::closedir(proc);
    if (error != 0) return std::unexpected(error);
    return ids;
  }

  std::expected<std::string, int> stat(pid_t pid) const override {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string text;
    char chunk[1024];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // ESRCH here: the process was reaped after the open.
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
      }
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  }
};

bool gone(int error) { return error == ESRCH || error == ENOENT; }

}  // namespace

const ProcessTable& system_process_table() {
  static const ProcFs table;
  return table;
}

std::optional<ProcessStat> parse_stat(std::string_view text) {
  // "pid (comm) state ppid pgrp ..."
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Skips leading spaces, returns the next word and consumes it. Returns an empty view once
  // nothing is left.
  auto field = [&rest]() -> std::string_view {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(word.size());
    return word;
  };
  const std::string_view state = field();
  const std::string_view parent = field();
  const std::string_view group = field();
  // The parent field is only checked for presence and is not stored.
  if (state.size() != 1 || parent.empty() || group.empty()) return std::nullopt;
  ProcessStat stat;
  stat.state = state[0];
  auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), stat.group);
  if (ec != std::errc() || end != group.data() + group.size()) return std::nullopt;
  return stat;
}

std::optional<ProcessStat> process_stat(pid_t pid, const ProcessTable& table) {
  auto text = table.stat(pid);
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

bool group_has_live_member(pid_t group, const ProcessTable& table) {
  auto ids = table.processes();
  if (!ids) return true;  // cannot tell: assume something is left
  for (pid_t pid : *ids) {
    auto text = table.stat(pid);
    if (!text) {
      // A process that ended between listing and reading is skipped. Any other read error counts
      // as a live member.
      if (gone(text.error())) continue;
      return true;
    }
    auto stat = parse_stat(*text);
    if (!stat) continue;  // not a stat line: no process we can say anything about
    // Zombie (Z) and dead (X) processes no longer count as members.
    if (stat->group == group && stat->state != 'Z' && stat->state != 'X') return true;
  }
  return false;
}

}  // namespace wexel
