#include "wexel/child_process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "wexel/process_table.h"
#include "wexel/runtime.h"

namespace wexel {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

Runtime& runtime() { return Runtime::instance(); }

/// Reads every line of `stream`: each line (with " <cut>" after a cut one), then "<end>" or
/// "<error: text>".
Lines read_all(LineStream& stream) {
  return runtime().block_on([&]() -> asio::awaitable<Lines> {
    Lines seen;
    for (;;) {
      auto line = co_await stream.next();
      if (!line) {
        seen.push_back("<error: " + line.error() + ">");
        break;
      }
      if (!*line) {
        seen.push_back("<end>");
        break;
      }
      seen.push_back((*line)->text + ((*line)->cut ? " <cut>" : ""));
    }
    co_return seen;
  }());
}

/// Feeds `chunks` one write at a time into a pipe and collects what the stream makes of it.
Lines read_chunks(std::vector<std::string> chunks) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  LineStream stream(fds[0]);
  std::thread writer([fd = fds[1], chunks] {
    for (const std::string& chunk : chunks) EXPECT_EQ(::write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
    ::close(fd);
  });
  Lines seen = read_all(stream);
  writer.join();
  return seen;
}

TEST(LineStream, SplitsLinesAcrossWrites) {
  EXPECT_EQ(read_chunks({"a\r\nb", "c\n\nd\r\r\n", "tail"}), (Lines{"a", "bc", "", "d\r", "tail", "<end>"}));
  EXPECT_EQ(read_chunks({"only\n"}), (Lines{"only", "<end>"}));
  EXPECT_EQ(read_chunks({}), (Lines{"<end>"}));
  EXPECT_EQ(read_chunks({"\xe4\xbd", "\xa0\xe5\xa5\xbd\n"}), (Lines{"\xe4\xbd\xa0\xe5\xa5\xbd", "<end>"}));
  EXPECT_EQ(read_chunks({std::string("nul\0inside\n", 11)}), (Lines{std::string("nul\0inside", 10), "<end>"}));
}

TEST(LineStream, RefusesLinesThatAreNotUtf8) {
  const Lines bad = {"ok", "<error: stream did not contain valid UTF-8>"};
  EXPECT_EQ(read_chunks({"ok\n\xff\nnever\n"}), bad);
  EXPECT_EQ(read_chunks({"ok\n\xc0\xaf\n"}), bad);          // overlong "/"
  EXPECT_EQ(read_chunks({"ok\n\xed\xa0\x80\n"}), bad);      // surrogate
  EXPECT_EQ(read_chunks({"ok\n\xf4\x90\x80\x80\n"}), bad);  // above U+10FFFF
  EXPECT_EQ(read_chunks({"ok\ncut \xe4\xbd"}), bad);        // sequence cut by the end
}

TEST(LineStream, CutsOverlongLinesAtACharacterBoundary) {
  const std::string limit(kMaxLineBytes, 'x');
  // Exactly at the limit, also with "\r\n", is a whole line.
  EXPECT_EQ(read_chunks({limit + "\r", "\nnext\n"}), (Lines{limit, "next", "<end>"}));
  // Beyond it the start is kept and the rest of the line is dropped, across many writes.
  std::vector<std::string> chunks(40, std::string(10'000, 'y'));
  chunks.push_back("\nafter\n");
  EXPECT_EQ(read_chunks(chunks), (Lines{std::string(kMaxLineBytes, 'y') + " <cut>", "after", "<end>"}));
  // A character that straddles the limit is left out whole.
  const std::string straddle = std::string(kMaxLineBytes - 1, 'z') + "\xe4\xbd\xa0" + "more";
  EXPECT_EQ(read_chunks({straddle + "\n"}), (Lines{std::string(kMaxLineBytes - 1, 'z') + " <cut>", "<end>"}));
  // An over-long last line without a line feed is cut too.
  EXPECT_EQ(read_chunks({std::string(kMaxLineBytes + 10, 'w')}), (Lines{std::string(kMaxLineBytes, 'w') + " <cut>", "<end>"}));
}

TEST(LineStream, DiscardingTheRestKeepsTheWriterOffAClosedPipe) {
  // The writer goes on long after the bad line, far past what the pipe can hold.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineStream stream(fds[0]);
  const PipeWriters writers = stream.watch_writers();
  EXPECT_FALSE(writers.all_closed());
  std::atomic<int> failed_writes{0};
  std::thread writer([fd = fds[1], &failed_writes] {
    sigset_t pipe_signal;  // an EPIPE must show as a failed write, not end the test
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const std::string bad = "ok\n\xff\xfe\n";
    if (::write(fd, bad.data(), bad.size()) != ssize_t(bad.size())) ++failed_writes;
    const std::string line = std::string(1000, 'x') + "\n";
    for (int i = 0; i < 1000; ++i) {
      if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) ++failed_writes;
    }
    ::close(fd);
  });
  const Lines seen = runtime().block_on([&]() -> asio::awaitable<Lines> {
    Lines lines;
    for (;;) {
      auto line = co_await stream.next();
      if (!line) {
        lines.push_back("<error: " + line.error() + ">");
        co_await stream.discard_rest();
        co_return lines;
      }
      if (!*line) co_return lines;
      lines.push_back((*line)->text);
    }
  }());
  writer.join();
  EXPECT_EQ(seen, (Lines{"ok", "<error: stream did not contain valid UTF-8>"}));
  EXPECT_EQ(failed_writes, 0);
  EXPECT_TRUE(writers.all_closed());
  EXPECT_EQ(read_all(stream), (Lines{"<end>"}));
}

TEST(PipeWriters, TellsWhenTheLastWriterIsGoneWithoutTakingWhatIsLeft) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineStream stream(fds[0]);
  const PipeWriters writers = stream.watch_writers();
  const int second_writer = ::dup(fds[1]);
  ASSERT_EQ(::write(fds[1], "left\n", 5), 5);
  ::close(fds[1]);
  EXPECT_FALSE(writers.all_closed()) << "one writer is still open";
  ::close(second_writer);
  EXPECT_TRUE(writers.all_closed());
  EXPECT_EQ(read_all(stream), (Lines{"left", "<end>"})) << "the watch read nothing";
  EXPECT_FALSE(PipeWriters().all_closed());
}

/// The peak resident size of this process, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(LineStream, MemoryStaysBoundedWithoutALineFeed) {
  // 256 MiB without a line feed from a real child: only the cut start is ever held.
  auto child = ChildProcess::start({.program = "sh",
                                    .args = {"-c", "head -c 268435456 /dev/zero | tr '\\0' a; echo; echo done"},
                                    .working_dir = "/",
                                    .env = current_environment()});
  ASSERT_TRUE(child) << child.error();
  auto out = (*child)->take_stdout();
  const long before = peak_rss_kib();
  EXPECT_EQ(read_all(*out), (Lines{std::string(kMaxLineBytes, 'a') + " <cut>", "done", "<end>"}));
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "the reader held far more than one line";
  EXPECT_EQ(runtime().block_on((*child)->wait()), 0);
}

/// A child's standard output as one text, then its wait status.
std::pair<std::string, int> run_child(const ChildCommand& command) {
  auto child = ChildProcess::start(command);
  EXPECT_TRUE(child) << child.error();
  auto out = (*child)->take_stdout();
  std::string text;
  for (const std::string& line : read_all(*out)) text += line + "\n";
  auto status = runtime().block_on((*child)->wait());
  EXPECT_TRUE(status) << status.error();
  return {text, *status};
}

TEST(ChildProcess, StartsInItsOwnGroupWithTheGivenEnvironmentAndDirectory) {
  auto [text, status] = run_child({.program = "sh",
                                   .args = {"-c", "echo $ONLY; pwd; ps -o pgid= -p $$ | tr -d ' '; echo $$; "
                                                  "readlink /proc/self/fd/0; exit 3"},
                                   .working_dir = "/tmp",
                                   .env = {"ONLY=value", "PATH=/usr/bin:/bin"}});
  std::istringstream lines(text);
  std::string only, cwd, pgid, pid, in;
  std::getline(lines, only);
  std::getline(lines, cwd);
  std::getline(lines, pgid);
  std::getline(lines, pid);
  std::getline(lines, in);
  EXPECT_EQ(only, "value");
  EXPECT_EQ(cwd, "/tmp");
  EXPECT_EQ(pgid, pid) << "the child leads a process group of its own";
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(describe_exit_status(status), "exit status: 3");

  auto missing = ChildProcess::start({.program = "/no/such/program", .working_dir = "/", .env = {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ChildProcess, WhatAnEndedChildWroteIsReadWhileAnotherProcessHoldsItsPipes) {
  // The child ends at once; the sleep it leaves behind keeps both pipes open.
  auto child = ChildProcess::start({.program = "sh",
                                    .args = {"-c", "printf 'one\\n0123456789\\nhalf'; printf 'oops' >&2; "
                                                   "sleep 30 & exit 0"},
                                    .working_dir = {},
                                    .env = current_environment(),
                                    .max_line_bytes = 8});
  ASSERT_TRUE(child) << child.error();
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  ASSERT_EQ(runtime().block_on((*child)->wait()).value(), 0);
  Lines seen;
  while (auto line = out->next_ready()) seen.push_back((*line).value()->text + ((*line).value()->cut ? " <cut>" : ""));
  // A line not ended yet is not taken: the writer may still be writing it.
  EXPECT_EQ(seen, (Lines{"one", "01234567 <cut>"}));
  EXPECT_EQ(err->bytes_ready().value(), "oops");
  EXPECT_EQ(err->bytes_ready().value(), "");
  runtime().block_on((*child)->stop_group(0ms));
  EXPECT_EQ(read_all(*out), (Lines{"half", "<end>"}));
}

TEST(ChildProcess, RefusesANulAnywhereInTheCommand) {
  const std::string nul("/bin/true\0/../evil", 18);
  const ChildCommand commands[] = {
      {.program = nul, .args = {}, .working_dir = "/", .env = {}},
      {.program = "/bin/true", .args = {"a", nul}, .working_dir = "/", .env = {}},
      {.program = "/bin/true", .args = {}, .working_dir = nul, .env = {}},
      {.program = "/bin/true", .args = {}, .working_dir = "/", .env = {"A=" + nul}},
  };
  for (const auto& command : commands) {
    auto child = ChildProcess::start(command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), kNulInCommand);
  }
}

TEST(ChildProcess, WaitUntilGivesUpAtTheDeadline) {
  auto child = ChildProcess::start({.program = "sleep", .args = {"1000"}, .working_dir = "/", .env = current_environment()});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(runtime().block_on((*child)->wait_until(std::chrono::steady_clock::now() + 50ms)), std::nullopt);
  EXPECT_EQ((*child)->try_wait().value(), std::optional<int>{});
  (*child)->signal(SIGKILL);
  EXPECT_EQ(describe_exit_status(*runtime().block_on((*child)->wait())), "signal: 9 (SIGKILL)");
}

/// True while `pid` exists and is not a zombie.
bool alive(pid_t pid) {
  auto stat = process_stat(pid);
  return stat && stat->state != 'Z';
}

struct StopCase {
  const char* name;
  const char* script;         // prints the pid of a group member once it is set up, then runs
  bool member_ignores_term;   // the stop has to wait for the grace period and kill
};

/// Starts `script` (see StopCase) in a group of its own: the child and the member it printed;
/// none when that failed.
std::pair<std::unique_ptr<ChildProcess>, pid_t> start_group(const char* script) {
  auto child = ChildProcess::start({.program = "sh", .args = {"-c", script}, .working_dir = "/",
                                    .env = current_environment()});
  if (!child) {
    ADD_FAILURE() << child.error();
    return {nullptr, 0};
  }
  auto out = (*child)->take_stdout();
  auto first = runtime().block_on(out->next());
  if (!first || !*first) {
    ADD_FAILURE() << "the script printed no member";
    return {nullptr, 0};
  }
  return {std::move(*child), std::stoi((*first)->text)};
}

class StopGroup : public testing::TestWithParam<StopCase> {};

TEST_P(StopGroup, ReturnsWhenTheWholeGroupHasEnded) {
  const StopCase& c = GetParam();
  auto [child, member] = start_group(c.script);
  ASSERT_TRUE(child);
  ASSERT_TRUE(alive(member));

  const auto grace = 1s;
  const auto started = std::chrono::steady_clock::now();
  runtime().block_on(child->stop_group(grace));
  if (c.member_ignores_term) EXPECT_GE(std::chrono::steady_clock::now() - started, grace);
  EXPECT_FALSE(alive(member)) << "a member of the group outlived the stop";
  EXPECT_FALSE(child->group_alive());
  EXPECT_TRUE(child->try_wait().value()) << "the stop reaps the child";
  runtime().block_on(child->stop_group(grace));  // nothing left: returns at once
}

const StopCase kStops[] = {
    {"group_ends_at_term", "sleep 1000 & echo $!; wait", false},
    // The leader ends at SIGTERM; a member that ignores it is killed when the grace ends.
    {"member_ignores_term", "sh -c 'trap \"\" TERM; echo $$; while :; do sleep 0.05; done' & wait", true},
    // The leader itself ignores SIGTERM.
    {"leader_ignores_term", "trap '' TERM; sleep 1000 & echo $!; while :; do sleep 0.05; done", true},
};

INSTANTIATE_TEST_SUITE_P(Children, StopGroup, testing::ValuesIn(kStops),
                         [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

/// A process table of given answers: the list, and per process its stat text or an errno
/// value. `throws` makes every stat read throw, as a stream reading /proc did.
struct FakeTable final : ProcessTable {
  std::expected<std::vector<pid_t>, int> list;
  std::map<pid_t, std::expected<std::string, int>> stats;
  bool throws = false;

  std::expected<std::vector<pid_t>, int> processes() const override { return list; }
  std::expected<std::string, int> stat(pid_t pid) const override {
    if (throws) throw std::ios_base::failure("basic_filebuf::underflow error reading the file");
    auto it = stats.find(pid);
    return it == stats.end() ? std::unexpected(ENOENT) : it->second;
  }
};

std::string stat_line(pid_t pid, const char* comm, char state, pid_t group) {
  return std::to_string(pid) + " (" + comm + ") " + state + " 1 " + std::to_string(group) + " " +
         std::to_string(group) + " 0 -1 4194560 110 0 0 0\n";
}

TEST(GroupScan, WhatCountsAsALiveMember) {
  using Stat = std::expected<std::string, int>;
  struct Case {
    const char* name;
    std::expected<std::vector<pid_t>, int> list;
    std::map<pid_t, Stat> stats;
    bool live;
  };
  const pid_t g = 500;
  const Case cases[] = {
      {"a running member", std::vector<pid_t>{1, 501}, {{1, stat_line(1, "init", 'S', 1)}, {501, stat_line(501, "node", 'S', g)}}, true},
      {"the leader alone", std::vector<pid_t>{500}, {{500, stat_line(500, "node", 'R', g)}}, true},
      {"only zombies", std::vector<pid_t>{500, 501}, {{500, stat_line(500, "node", 'Z', g)}, {501, stat_line(501, "sh", 'X', g)}}, false},
      {"members of other groups only", std::vector<pid_t>{7}, {{7, stat_line(7, "x", 'S', 70)}}, false},
      {"a name with \") 5 S\" in it", std::vector<pid_t>{9}, {{9, stat_line(9, "a) R 1 500 (", 'S', 90)}}, false},
      {"reaped between list and read", std::vector<pid_t>{501}, {{501, Stat(std::unexpected(ESRCH))}}, false},
      {"gone before the open", std::vector<pid_t>{501}, {{501, Stat(std::unexpected(ENOENT))}}, false},
      {"gone, then a live member", std::vector<pid_t>{501, 502},
       {{501, Stat(std::unexpected(ESRCH))}, {502, stat_line(502, "node", 'S', g)}}, true},
      // Any other failure cannot rule the process out.
      {"a read failing otherwise", std::vector<pid_t>{501}, {{501, Stat(std::unexpected(EIO))}}, true},
      {"no list", std::unexpected(EMFILE), {}, true},
      {"not a stat line", std::vector<pid_t>{501}, {{501, std::string("garbage")}}, false},
  };
  for (const Case& c : cases) {
    FakeTable table;
    table.list = c.list;
    table.stats = c.stats;
    EXPECT_EQ(group_has_live_member(g, table), c.live) << c.name;
  }
  EXPECT_TRUE(group_has_live_member(::getpgrp(), system_process_table())) << "this very process";
}

// Whatever the process table answers, a stop ends with the group's SIGKILL: a member that
// ignores SIGTERM does not survive, and the stop returns.
TEST(StopGroup, KillsTheGroupWhenTheProcessTableFails) {
  struct Case {
    const char* name;
    int error;  // every stat read fails with this; 0: every read throws
  };
  for (const Case c : {Case{"reads fail with EIO", EIO}, Case{"every process reads as gone", ESRCH},
                       Case{"reads throw", 0}}) {
    auto [child, member] = start_group(kStops[1].script);
    ASSERT_TRUE(child);

    auto table = std::make_shared<FakeTable>();
    auto listed = system_process_table().processes();
    ASSERT_TRUE(listed);
    table->list = *listed;
    for (pid_t pid : *listed) table->stats.emplace(pid, std::unexpected(c.error));
    table->throws = c.error == 0;
    child->use_process_table(table);

    runtime().block_on(child->stop_group(500ms));
    // SIGKILL takes effect when the member is next scheduled; the bound only guards a hang.
    for (int i = 0; i < 3000 && alive(member); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(member)) << c.name << ": a member outlived the stop";
    EXPECT_TRUE(child->try_wait().value()) << c.name;
  }
}

TEST(ChildProcess, ExitStatusUsesTheUsualForm) {
  EXPECT_EQ(describe_exit_status(3 << 8), "exit status: 3");
  EXPECT_EQ(describe_exit_status(0), "exit status: 0");
  EXPECT_EQ(describe_exit_status(SIGTERM), "signal: 15 (SIGTERM)");
  EXPECT_EQ(describe_exit_status(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(ChildProcess, MergedEnvironmentOverridesInPlaceOfOldValues) {
  EXPECT_EQ(merge_environment({"A=1", "B=2", "C=3", "B2=x"}, {{"B", "new"}, {"D", "4"}}),
            (std::vector<std::string>{"A=1", "C=3", "B2=x", "B=new", "D=4"}));
}

}  // namespace
}  // namespace wexel
