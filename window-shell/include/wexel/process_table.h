#pragma once
// The system's process table as /proc shows it, read with plain system calls: a process may end
// and be reaped between listing it and reading it, and that is an answer ("gone"), not a
// failure. The table is an interface so that a test can make its reads fail.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexel {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  /// The ids of the processes that exist now; an errno value when the list cannot be read.
  virtual std::expected<std::vector<pid_t>, int> processes() const = 0;
  /// The text of /proc/<pid>/stat; an errno value when it cannot be read. ESRCH and ENOENT
  /// mean that the process is gone.
  virtual std::expected<std::string, int> stat(pid_t pid) const = 0;
};

/// The real table, /proc.
const ProcessTable& system_process_table();

/// The fields of a stat line that tell whether a process still runs and in which group.
struct ProcessStat {
  char state = 0;  ///< 'R', 'S', ...; 'Z' and 'X' for a process that has ended
  pid_t group = 0;
};

/// Reads a /proc/<pid>/stat line; none when it does not have the expected form. The command
/// name in parentheses may itself hold ")" and spaces: the fields follow the last ")".
std::optional<ProcessStat> parse_stat(std::string_view text);

/// Whether a process of `group` that has not ended may exist: one that is not a zombie, or one
/// whose state could not be read for another reason than being gone (it cannot be ruled out);
/// also true when the list of processes cannot be read.
bool group_has_live_member(pid_t group, const ProcessTable& table);

/// The state of one process: none when it is gone or cannot be read.
std::optional<ProcessStat> process_stat(pid_t pid, const ProcessTable& table = system_process_table());

}  // namespace wexel
