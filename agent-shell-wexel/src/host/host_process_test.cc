#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host.h"
#include "wexel/process_table.h"
#include "wexel/runtime.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

namespace node_host {
namespace {

// The launch and the stop are tasks; the tests run each to its end.
std::expected<std::shared_ptr<HostProcess>, std::string> launch_now(
    const DesktopConfig& config, const ResourceDir& resources, HostTimings timings = {}, RunnerChoice choose = {},
    std::shared_ptr<HostGroups> groups = std::make_shared<HostGroups>()) {
  return wexel::Runtime::instance().block_on(
      HostProcess::launch(config, resources, timings, std::move(choose), std::move(groups)));
}
void stop_now(HostProcess& host) { wexel::Runtime::instance().block_on(host.stop()); }

const DesktopConfig kConfig{"ostine", "Ostine", ".ostine"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "";
}

/// Polls `done` every 20 ms; the bound only keeps a broken test from hanging.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 20s) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

/// The state letter and process group of a process, from /proc; empty when it is gone.
std::optional<std::pair<char, pid_t>> proc_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state;
  pid_t ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  return std::pair{state, pgrp};
}

/// Alive: present, not a zombie, and still in the process group it was started in.
bool alive_in_group(pid_t pid, pid_t group) {
  const auto state = proc_state(pid);
  return state && state->first != 'Z' && state->first != 'X' && state->second == group;
}

/// The processes of `group` that have not ended.
std::vector<pid_t> live_members(pid_t group) {
  const auto processes = wexel::system_process_table().processes();
  std::vector<pid_t> members;
  for (const pid_t pid : processes.value()) {
    const auto stat = wexel::process_stat(pid);
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') members.push_back(pid);
  }
  return members;
}

/// Waits until no process of `group` is left, woken by each member's end rather than by a
/// clock. False when a member outlives `stall` since the last one ended: a member nobody ends
/// fails the test instead of hanging it, however slowly the machine kills the others.
bool group_ends(pid_t group, std::chrono::milliseconds stall = 10s) {
  for (;;) {
    const std::vector<pid_t> members = live_members(group);
    if (members.empty()) return true;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, members.front(), 0));
    if (fd < 0) {
      if (errno == ESRCH) continue;  // ended between the scan and the open
      return false;
    }
    pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(stall.count()));
    ::close(fd);
    if (ready == 0) return false;
  }
}

/// Redirects one of our own output descriptors into a file for the life of the object.
class OutputCapture {
 public:
  OutputCapture(int fd, fs::path file) : fd_(fd), file_(std::move(file)), saved_(::dup(fd)) {
    const int sink = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(sink, fd_);
    ::close(sink);
  }
  ~OutputCapture() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  std::string text() const { return read_file(file_); }

 private:
  int fd_;
  fs::path file_;
  int saved_;
};

/// A scratch install tree with the fake host as the product's server.js, and a user data
/// directory that does not exist yet. The environment points the launcher at both.
class HostLaunchTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/host-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    resources_ = root_ / "resources";
    data_dir_ = root_ / "data" / "not" / "yet";
    info_file_ = root_ / "host-info.json";
    server_ = resources_ / "node-host/app-dist/products/ostine/server.js";
    fs::create_directories(server_.parent_path());
    fs::copy_file(fs::path(HOST_TESTDATA_DIR) / "fake_host.js", server_);
    fs::create_directories(resources_ / "node-host/web-dist");
    touch(resources_ / "python-runtime/linux-x64/bin/python3");
    fs::create_directories(resources_ / "engine");
    ::setenv("VELLMAR_WEXEL_NODE", "/usr/bin/node", 1);
    ::setenv("VELLMAR_USER_DATA_DIR", data_dir_.c_str(), 1);
    ::setenv("FAKE_HOST_INFO", info_file_.c_str(), 1);
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::expected<std::shared_ptr<HostProcess>, std::string> launch(const char* mode, HostTimings timings = {}) {
    ::setenv("FAKE_HOST_MODE", mode, 1);
    return launch_now(kConfig, resources_, timings, {}, groups_);
  }

  /// What the fake host recorded about itself before it said anything.
  nlohmann::json host_info() const { return nlohmann::json::parse(read_file(info_file_)); }

  /// A log line of an earlier launch, which a new launch must keep.
  void append_to_log_first() {
    fs::create_directories(data_dir_);
    std::ofstream(data_dir_ / "host-node.log") << "an earlier launch\n";
  }

  fs::path root_, resources_, data_dir_, info_file_, server_;
  /// What the program's exit stops.
  std::shared_ptr<HostGroups> groups_ = std::make_shared<HostGroups>();
};

TEST_F(HostLaunchTest, ReadyHostGetsPathsAndEnvironment) {
  // Our own values must not leak through where the launcher sets its own.
  ::setenv("VELLMAR_BS_HOST", "0.0.0.0", 1);
  ::setenv("VELLMAR_BS_PORT", "9", 1);
  ::setenv("TAVRIX_PYTHON", "/opt/inherited/python3", 1);
  ::setenv("VELLMAR_WIN_SPAWN_HELPER", "/inherited/helper.exe", 1);
  ::unsetenv("TAVRIX_EGRESS_PROXY_BIN");
  fs::create_directories(resources_ / "engine/tavrix-egress-proxy");  // any kind of file counts

  std::expected<std::shared_ptr<HostProcess>, std::string> host;
  std::string echoed;
  bool stderr_echoed = false;
  {
    OutputCapture out(STDOUT_FILENO, root_ / "stdout.txt");
    OutputCapture err(STDERR_FILENO, root_ / "stderr.txt");
    host = launch("ready");
    echoed = out.text();  // lines up to the readiness line are echoed before spawn returns
    // The error output is read on a thread of its own, with no order against stdout.
    stderr_echoed = eventually([&] { return err.text() == "[node-host] a warning on stderr\n"; });
  }
  ASSERT_TRUE(host) << host.error();
  EXPECT_TRUE(stderr_echoed);
  const nlohmann::json info = host_info();
  const int port = info["port"];
  EXPECT_EQ((*host)->url().text, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ((*host)->url().host, "127.0.0.1");
  EXPECT_EQ((*host)->url().port, port);  // the first readiness line decides, not the second
  EXPECT_THAT(echoed, HasSubstr("[node-host] hello from host\n"));
  EXPECT_THAT(echoed, HasSubstr("[node-host] TAVRIX_HOST_READY {\"host\":\"127.0.0.1\",\"port\":" +
                                std::to_string(port)));

  const fs::path app_dist = resources_ / "node-host/app-dist";
  const fs::path tmp = data_dir_ / "sidecar" / "tmp";
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_EQ(info["argv"][1], server_.native());
  EXPECT_EQ(info["cwd"], app_dist.native());
  EXPECT_EQ(info["stdin"], "/dev/null");
  const pid_t pid = info["pid"];
  ASSERT_TRUE(proc_state(pid));
  EXPECT_EQ(proc_state(pid)->second, pid) << "the host leads a process group of its own";

  const nlohmann::json& env = info["env"];
  const std::pair<const char*, std::string> expected[] = {
      {"APP_FLAVOR", "ostine"},
      {"VITE_APP_FLAVOR", "ostine"},
      {"VELLMAR_BS_HOST", "127.0.0.1"},
      {"VELLMAR_BS_PORT", "0"},
      {"VELLMAR_WEB_DIST", (resources_ / "node-host/web-dist").native()},
      {"VELLMAR_USER_DATA_DIR", data_dir_.native()},
      {"TMPDIR", tmp.native()},
      {"TMP", tmp.native()},
      {"TEMP", tmp.native()},
      {"TAVRIX_HOST_PARENT_PID", std::to_string(::getpid())},
      {"TAVRIX_SIDECAR_PYTHON", (resources_ / "python-runtime/linux-x64/bin/python3").native()},
      {"TAVRIX_EGRESS_PROXY_BIN", (resources_ / "engine/tavrix-egress-proxy").native()},
      {"TAVRIX_PYTHON", "/opt/inherited/python3"},
      {"VELLMAR_WIN_SPAWN_HELPER", "/inherited/helper.exe"},  // no helper installed: ours is kept
      {"FAKE_HOST_MODE", "ready"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(env.value(name, "<unset>"), value) << name;
  }

  host->reset();  // destroying the last owner stops the host
  EXPECT_TRUE(eventually([&] { return !alive_in_group(pid, pid); }));
}

TEST_F(HostLaunchTest, ReadyLaunchLeavesItsDiagnosticsFiles) {
  touch(resources_ / "engine/tavrix-egress-proxy");
  const fs::path runner = root_ / "runner/python3";
  touch(runner);
  append_to_log_first();
  std::ofstream(data_dir_ / "host-ready.json") << std::string(200, '#');  // replaced, not overwritten in part
  ::unsetenv("TAVRIX_PYTHON");
  ::setenv("FAKE_HOST_MODE", "ready", 1);
  fs::path seen_data_dir;
  auto host = launch_now(kConfig, resources_, {}, [&](const HostPaths& paths, const fs::path& dir) {
    seen_data_dir = dir;
    EXPECT_TRUE(fs::is_directory(dir / "sidecar/tmp")) << "the runner is chosen once the directories exist";
    EXPECT_EQ(paths.engine_dir, resources_ / "engine");
    return std::optional<fs::path>(runner);
  });
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(seen_data_dir, data_dir_);
  const int port = host_info()["port"];
  EXPECT_EQ(host_info()["env"].value("TAVRIX_PYTHON", ""), runner.native());

  const fs::path app_dist = resources_ / "node-host/app-dist";
  EXPECT_EQ(read_file(data_dir_ / "host-spawn.txt"),
            "node=/usr/bin/node\nserver=" + server_.native() + "\napp_root=" + app_dist.native() +
                "\nweb_dist=" + (resources_ / "node-host/web-dist").native() + "\n");
  EXPECT_EQ(read_file(data_dir_ / "host-ready.json"), "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + "}");
  EXPECT_EQ(read_file(data_dir_ / "host-runtime.json"),
            "{\n  \"egressProxyBin\": \"" + (resources_ / "engine/tavrix-egress-proxy").native() +
                "\",\n  \"python\": \"" + runner.native() + "\",\n  \"sidecarPython\": \"" +
                (resources_ / "python-runtime/linux-x64/bin/python3").native() + "\",\n  \"webDist\": \"" +
                (resources_ / "node-host/web-dist").native() + "\"\n}");
  // The log grows across launches; both streams are in it, the readiness line too.
  EXPECT_TRUE(eventually([&] {
    const std::string log = read_file(data_dir_ / "host-node.log");
    return log.starts_with("an earlier launch\n") && log.find("hello from host\n") != std::string::npos &&
           log.find("a warning on stderr\n") != std::string::npos &&
           log.find("TAVRIX_HOST_READY {") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(data_dir_ / "host-error.txt"));
}

TEST_F(HostLaunchTest, NoFailureRecordWithoutTheDataDirectoryVariable) {
  ::unsetenv("VELLMAR_USER_DATA_DIR");
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("VELLMAR_WEXEL_NODE", (root_ / "missing-node").c_str(), 1);
  ASSERT_FALSE(launch("ready"));
  EXPECT_TRUE(fs::is_directory(root_ / "home/.ostine/sidecar/tmp"));
  EXPECT_FALSE(fs::exists(root_ / "home/.ostine/host-error.txt"));
  EXPECT_EQ(read_file(root_ / "home/.ostine/host-spawn.txt").substr(0, 5), "node=");
}

TEST_F(HostLaunchTest, EchoIntoAClosedOutputOfOurOwnIsDropped) {
  // Our standard output is a pipe that nobody reads any more: echoing the host's lines
  // must neither end this program nor stop the readiness line from getting through.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  auto host = launch("ready");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ((*host)->url().port, host_info()["port"]);
}

TEST_F(HostLaunchTest, InstalledHelpersAreHandedToTheHost) {
  touch(resources_ / "engine/tavrix-egress-proxy");
  touch(resources_ / "engine/win-spawn-helper/win-spawn-helper.exe");
  ::unsetenv("VELLMAR_WIN_SPAWN_HELPER");
  auto host = launch("ready");
  ASSERT_TRUE(host) << host.error();
  const nlohmann::json env = host_info()["env"];
  EXPECT_EQ(env.value("TAVRIX_EGRESS_PROXY_BIN", ""), (resources_ / "engine/tavrix-egress-proxy").native());
  EXPECT_EQ(env.value("VELLMAR_WIN_SPAWN_HELPER", ""),
            (resources_ / "engine/win-spawn-helper/win-spawn-helper.exe").native());
}

struct FailureCase {
  const char* name;
  const char* mode;
  HostTimings timings;
  std::string error;         // the exact error text
  bool group_killed;         // the launch ends the host with SIGKILL
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class HostLaunchFailureTest : public HostLaunchTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(HostLaunchFailureTest, FailsWithItsText) {
  const FailureCase& c = GetParam();
  auto host = launch(c.mode, c.timings);
  ASSERT_FALSE(host) << "launch succeeded at " << (*host)->url().text;
  EXPECT_EQ(host.error(), c.error);

  // A host that is given up on may be killed before it got round to recording anything; then
  // it is the only child this test started.
  pid_t host_pid = -1;
  if (fs::exists(info_file_)) {
    host_pid = host_info()["pid"];
    // Nothing of the host's group outlives a failed launch: a process left behind, say one that
    // holds the host's output, would keep the data store locked against the next launch.
    if (!group_ends(host_pid)) {
      ADD_FAILURE() << "a process of the host's group outlived the failed launch";
      ::killpg(host_pid, SIGKILL);
    }
  }
  EXPECT_EQ(read_file(root_ / "data/not/yet/host-error.txt"), host.error()) << "the failure is recorded exactly";
  // One that the launch killed is left unreaped: we see how it ended.
  int status = 0;
  const pid_t reaped = ::waitpid(host_pid, &status, 0);
  if (c.group_killed) {
    ASSERT_GT(reaped, 0);
    EXPECT_EQ(wexel::describe_exit_status(status), "signal: 9 (SIGKILL)");
  }
}

const FailureCase kFailures[] = {
    // The output closes with the host: the end of the output decides, not the exit status.
    {"exits_early", "exit-early", {}, "Node host exited before reporting readiness: failed to start: no luck", false},
    // The host's child holds its output open: the exit status decides, and the child is ended.
    {"exits_with_output_held_open", "exit-held", {}, "Node host exited before reporting readiness: exit status: 3",
     false},
    {"closes_stdout_but_runs", "close-stdout", {}, "Node host exited before reporting readiness", true},
    {"never_ready", "silent", {.ready_wait = 1s}, "Node host did not become ready within 30 seconds", true},
    {"bad_readiness_line", "bad-line", {}, "missing field `port`", true},
    {"host_address_not_a_url", "bad-host", {}, "invalid host URL http://::1:8080/", true},
    {"output_not_utf8", "not-utf8", {}, "stream did not contain valid UTF-8", true},
    // The host's own explanation, the newest marked line of its recent output, is appended.
    {"store_owned", "store-owned", {},
     "Node host exited before reporting readiness: Error: StoreAlreadyOwnedError: the data store is used by process "
     "4242",
     false},
    {"newest_marker_wins", "two-markers", {}, "Node host exited before reporting readiness: failed to start: port in use",
     false},
    {"marker_pushed_out_of_the_last_40_lines", "marker-pushed-out", {}, "Node host exited before reporting readiness",
     false},
};

INSTANTIATE_TEST_SUITE_P(Hosts, HostLaunchFailureTest, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(HostLaunchTest, AnEarlyExitGivesTheSameTextEveryLaunch) {
  // The exit and the end of the output arrive together; which of them the launch sees first
  // must not change the text. Only output that outlives the host gives the exit status.
  const std::pair<const char*, std::string> expected[] = {
      {"exit-early", "Node host exited before reporting readiness: failed to start: no luck"},
      {"exit-held", "Node host exited before reporting readiness: exit status: 3"},
  };
  for (const auto& [mode, text] : expected) {
    std::map<std::string, int> seen;
    for (int i = 0; i < 20; ++i) {
      auto host = launch(mode);
      ASSERT_FALSE(host) << mode;
      ++seen[host.error()];
      // The launch ended the host's group, a child holding its output included.
      ::waitpid(host_info()["pid"].get<pid_t>(), nullptr, 0);  // unless the launch reaped it already
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{text, 20}})) << mode;
  }
}

/// The body of the page at 127.0.0.1:`port`, or nothing when it cannot be had.
std::optional<std::string> fetch_page(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, std::size_t(n));
    }
  }
  ::close(fd);
  const auto body = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 200") || body == std::string::npos) return std::nullopt;
  return response.substr(body + 4);
}

TEST_F(HostLaunchTest, OutputThatIsNotUtf8AfterReadinessLeavesTheHostRunning) {
  // Reading that stream ends at the bad line, but the pipe stays drained: the host's later
  // writes must not meet a closed pipe, which would end it.
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(stream == STDOUT_FILENO ? "stdout" : "stderr");
    ::setenv("FAKE_HOST_GARBLED_FD", std::to_string(stream).c_str(), 1);
    std::expected<std::shared_ptr<HostProcess>, std::string> host;
    pid_t pid = 0;
    int port = 0;
    bool kept_answering = false;
    {
      OutputCapture out(STDOUT_FILENO, root_ / "stdout.txt");  // the ticks would flood the test's output
      OutputCapture err(STDERR_FILENO, root_ / "stderr.txt");
      host = launch("garbled-after-ready");
      ASSERT_TRUE(host) << host.error();
      pid = host_info()["pid"];
      port = host_info()["port"];
      // Hundreds of lines on both streams after the bad bytes, each a chance to die.
      kept_answering = eventually([&] {
        const auto written = fetch_page(port);
        return (written && std::stoi(*written) >= 200) || !alive_in_group(pid, pid);
      }, 60s) && alive_in_group(pid, pid);
    }
    EXPECT_TRUE(kept_answering) << "the host died after writing bytes that are not UTF-8";
    EXPECT_TRUE(fetch_page(port)) << "the host stopped answering";
    if (stream == STDOUT_FILENO) {
      EXPECT_THAT(read_file(data_dir_ / "host-node.log"),
                  HasSubstr("\nstdout error: stream did not contain valid UTF-8\n"));
    }
    stop_now(**host);
  }
}

TEST_F(HostLaunchTest, DiagnosticsPathsThatAreNotRegularFilesAreSkipped) {
  struct Case {
    const char* file;
    const char* mode;
    bool fifo;  // else a directory
  } cases[] = {
      {"host-spawn.txt", "ready", true},    {"host-node.log", "ready", true},  {"host-ready.json", "ready", true},
      {"host-runtime.json", "ready", true}, {"host-error.txt", "exit-early", true}, {"host-ready.json", "ready", false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.file) + (c.fifo ? " as a FIFO" : " as a directory");
    SCOPED_TRACE(name);
    fs::remove_all(root_ / "data");
    fs::create_directories(data_dir_);
    const fs::path path = data_dir_ / c.file;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_directories(path);
    }
    std::expected<std::shared_ptr<HostProcess>, std::string> host;
    std::string said;
    {
      OutputCapture err(STDERR_FILENO, root_ / "stderr.txt");
      ::setenv("FAKE_HOST_MODE", c.mode, 1);
      auto launching = std::async(std::launch::async, [&] { return launch_now(kConfig, resources_); });
      int unblock = -1;
      if (launching.wait_for(60s) != std::future_status::ready) {
        // A reader lets a blocked writer go on, so the test ends with a failure, not a hang.
        ADD_FAILURE() << "the launch is stuck on " << name;
        unblock = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      }
      host = launching.get();
      if (unblock >= 0) ::close(unblock);
      // Each file has been tried by now: the log with the readiness line, the others by the
      // launch itself.
      said = err.text();
    }
    EXPECT_EQ(bool(host), std::string_view(c.mode) == "ready") << (host ? "" : host.error());
    EXPECT_THAT(said, Not(HasSubstr(path.native()))) << "the skip is not silent";
    EXPECT_EQ(fs::status(path).type(), c.fifo ? fs::file_type::fifo : fs::file_type::directory);
    if (host) {
      stop_now(**host);
    } else {
      ::waitpid(host_info()["pid"].get<pid_t>(), nullptr, 0);
    }
  }
}

TEST_F(HostLaunchTest, FailsBeforeStartingWithoutTheBasics) {
  EXPECT_EQ(launch_now(kConfig, std::unexpected("no resource directory")).error(), "no resource directory");

  const fs::path missing_node = root_ / "missing/node";
  ::setenv("VELLMAR_WEXEL_NODE", missing_node.c_str(), 1);
  EXPECT_EQ(launch("ready").error(),
            "failed to start Node host with " + missing_node.native() + ": No such file or directory");

  fs::remove_all(root_ / "data");
  touch(root_ / "data");  // a file where a directory should go: only the system's text
  EXPECT_EQ(launch("ready").error(), std::generic_category().message(ENOTDIR));

  fs::remove_all(resources_ / "python-runtime");
  fs::remove_all(root_ / "data");
  EXPECT_EQ(launch("ready").error(), "packaged Python sidecar runtime is missing under " +
                                         (resources_ / "python-runtime/linux-x64").native());
  // Only the failure record is left: the launch itself created nothing before the runtime was found.
  EXPECT_FALSE(fs::exists(data_dir_ / "sidecar")) << "nothing is created before the runtime is found";
  EXPECT_EQ(read_file(root_ / "data/not/yet/host-error.txt"), "packaged Python sidecar runtime is missing under " +
                                                          (resources_ / "python-runtime/linux-x64").native());
}

TEST_F(HostLaunchTest, StopEndsTheWholeGroup) {
  auto host = launch("group");
  ASSERT_TRUE(host) << host.error();
  const nlohmann::json info = host_info();
  const pid_t pid = info["pid"];
  const pid_t grandchild = info["grandchild"];
  ASSERT_TRUE(alive_in_group(grandchild, pid));

  stop_now(**host);
  EXPECT_FALSE(proc_state(pid)) << "stop reaps the host";
  EXPECT_TRUE(eventually([&] { return !alive_in_group(grandchild, pid); }));
  stop_now(**host);  // nothing left to stop: returns at once
}

TEST_F(HostLaunchTest, HostIgnoringTermIsKilledAfterTheGrace) {
  auto host = launch("ignore-term", {.stop_grace = 1s});
  ASSERT_TRUE(host) << host.error();
  const pid_t pid = host_info()["pid"];

  // Two stops at once: one does the work, the other waits for it. Either way, when a stop
  // returns the host is gone, and not before the grace period was up.
  const auto started = std::chrono::steady_clock::now();
  auto stop_and_check = [&] {
    stop_now(**host);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(proc_state(pid));
  };
  std::thread other(stop_and_check);
  stop_and_check();
  other.join();
}

TEST_F(HostLaunchTest, StopKillsAGroupMemberThatIgnoresTerm) {
  auto host = launch("member-ignores-term", {.stop_grace = 1s});
  ASSERT_TRUE(host) << host.error();
  const nlohmann::json info = host_info();
  const pid_t pid = info["pid"];
  const pid_t worker = info["grandchild"];
  ASSERT_TRUE(alive_in_group(worker, pid));

  // The host itself ends at SIGTERM at once; the stop still returns only when its whole group
  // has ended, which takes the grace period and SIGKILL.
  const auto started = std::chrono::steady_clock::now();
  stop_now(**host);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(proc_state(pid)) << "stop reaps the host";
  EXPECT_FALSE(alive_in_group(worker, pid)) << "the worker outlived the stop";
}

// The exit stops through HostGroups::stop_all whatever host the launcher started, also one whose
// launch has not finished or that nobody has stopped yet; from then on no host starts and none
// is handed out.
class HostExitTest : public HostLaunchTest {
 protected:
  /// Starts a launch of `mode` in the background and waits until its host has recorded itself.
  std::future<std::expected<std::shared_ptr<HostProcess>, std::string>> launch_in_background(const char* mode) {
    ::setenv("FAKE_HOST_MODE", mode, 1);
    auto launching = std::async(std::launch::async, [this] { return launch_now(kConfig, resources_, {}, {}, groups_); });
    EXPECT_TRUE(eventually([&] { return nlohmann::json::accept(read_file(info_file_)); })) << "the host never started";
    return launching;
  }

  /// The launch's result, which has to come without the host's help.
  static std::expected<std::shared_ptr<HostProcess>, std::string> result_of(
      std::future<std::expected<std::shared_ptr<HostProcess>, std::string>>& launching) {
    if (launching.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the launch did not end";
      std::abort();  // the launch task still refers to this test's state
    }
    return launching.get();
  }

  void stop_all_now() { wexel::Runtime::instance().block_on(groups_->stop_all()); }
};

TEST_F(HostExitTest, ExitDuringTheReadinessWaitEndsTheWholeGroup) {
  auto launching = launch_in_background("silent-group");
  const nlohmann::json info = host_info();
  const pid_t pid = info["pid"];
  ASSERT_TRUE(alive_in_group(info["grandchild"], pid));

  stop_all_now();
  // The exit resumes only once the group has ended: right after it nothing of it is left.
  EXPECT_THAT(live_members(pid), testing::IsEmpty()) << "the host's group outlived the exit";
  EXPECT_FALSE(result_of(launching)) << "the stopped host was handed out";
  EXPECT_FALSE(fs::exists(data_dir_ / "host-error.txt")) << "the exit was recorded as a failed launch";
}

TEST_F(HostExitTest, HostReadyJustAfterTheExitBeganIsNotHandedOut) {
  // The host says it is ready only once the exit's SIGTERM reaches it.
  auto launching = launch_in_background("ready-at-term");
  const pid_t pid = host_info()["pid"];

  stop_all_now();
  EXPECT_THAT(live_members(pid), testing::IsEmpty());
  auto host = result_of(launching);
  ASSERT_FALSE(host) << "a host was handed out while the program ended";
  EXPECT_EQ(host.error(), "Node host not handed over: the program is ending");
  EXPECT_FALSE(fs::exists(data_dir_ / "host-error.txt")) << "the exit was recorded as a failed launch";
}

TEST_F(HostExitTest, NoHostStartsOnceTheExitHasBegun) {
  stop_all_now();
  auto host = launch("ready");
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), "failed to start Node host with /usr/bin/node: the program is ending");
  EXPECT_FALSE(fs::exists(info_file_)) << "a host was started";
  EXPECT_FALSE(fs::exists(data_dir_ / "host-error.txt")) << "the exit was recorded as a failed launch";
}

TEST_F(HostExitTest, ExitStopsAHostHandedOutButNeverStopped) {
  // Handed out, but the exit came before anyone took it over: the exit stops it all the same.
  auto host = launch("group");
  ASSERT_TRUE(host) << host.error();
  const pid_t pid = host_info()["pid"];

  stop_all_now();
  EXPECT_FALSE(proc_state(pid)) << "the exit reaps the host";
  EXPECT_THAT(live_members(pid), testing::IsEmpty());
  stop_now(**host);  // already stopped: returns at once
}

TEST_F(HostLaunchTest, AnOverlongLineIsEchoedCut) {
  std::expected<std::shared_ptr<HostProcess>, std::string> host;
  std::string echoed;
  {
    OutputCapture out(STDOUT_FILENO, root_ / "stdout.txt");
    host = launch("long-line");
    echoed = out.text();
  }
  ASSERT_TRUE(host) << host.error();
  const std::string cut_line =
      "[node-host] " + std::string(wexel::kMaxLineBytes, 'x') + " [line cut: longer than 65536 bytes]\n";
  EXPECT_EQ(echoed.substr(0, cut_line.size()), cut_line);
  EXPECT_THAT(echoed, HasSubstr("\n[node-host] TAVRIX_HOST_READY "));
}

TEST(HostPaths, PicksTheFirstPackagedPythonAndTheNodeOverride) {
  char pattern[] = "/tmp/host-paths-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path res = pattern;
  const fs::path runtime = res / "python-runtime/linux-x64";

  ::unsetenv("VELLMAR_WEXEL_NODE");
  const char* candidates[] = {"bin/python3", "python3", "python/bin/python3", "python/python3"};
  for (const char* candidate : candidates) {  // each added one outranks those before it
    touch(runtime / candidate);
    auto paths = HostPaths::resolve(res, kConfig);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->sidecar_python, runtime / candidate);
  }
  fs::remove(runtime / "python/python3");
  fs::create_directories(runtime / "python/python3");  // a directory is not an interpreter
  fs::remove(runtime / "python/bin/python3");
  fs::create_symlink(runtime / "python3", runtime / "python/bin/python3");  // links are followed
  EXPECT_EQ(HostPaths::resolve(res, kConfig)->sidecar_python, runtime / "python/bin/python3");
  fs::remove(runtime / "python3");  // now a dangling link
  EXPECT_EQ(HostPaths::resolve(res, kConfig)->sidecar_python, runtime / "bin/python3");

  auto paths = HostPaths::resolve(res, kConfig);
  EXPECT_EQ(paths->node, res / "node/node");
  EXPECT_EQ(paths->server, res / "node-host/app-dist/products/ostine/server.js");
  EXPECT_EQ(paths->app_dist, res / "node-host/app-dist");
  EXPECT_EQ(paths->web_dist, res / "node-host/web-dist");
  EXPECT_EQ(paths->engine_dir, res / "engine");
  ::setenv("VELLMAR_WEXEL_NODE", "tools/node", 1);  // used as given, relative or not
  EXPECT_EQ(HostPaths::resolve(res, kConfig)->node, "tools/node");

  fs::remove_all(res);
}

}  // namespace
}  // namespace node_host
