// Where a save replaces the chosen file through a new one and where it writes in place, row by
// row as a user meets them: a file under /proc, a file mounted onto another path, folders that
// take no new file, hard links, set-ID bits, a group member's save, ACLs of the file and of its
// folder, extended attributes and inode flags, a full disk, and the window state file mounted
// into a container. Each row's write runs in a child, a fresh copy of this program, as another
// user or in a mount namespace of its own where the row asks for one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "wexel/runtime.h"
#include "window/zoom.h"

extern char** environ;

// Each row names only the fields it needs; g++ 12 warns about the others although they have
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace shell {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 4321;  // owns files that the saver did not make
constexpr uid_t kSaver = 4322;  // the user who saves, when a row needs one who is not root
constexpr gid_t kSaverGroup = 4322;
constexpr gid_t kTeam = 4400;  // a group the saver is a member of in the rows that say so

constexpr const char* kSaved = "saved";

enum class Who { Anyone, Root, Saver, SaverInTeam };
enum class Writer { Save, WindowState };
enum class Mount { None, Bind, SmallDisk };

// What the child saw after its write.
struct Seen {
  std::string answer;
  std::optional<std::string> content;  // of the target, when it could be read
  int leftovers = 0;                   // temporary files in the target's folder
};

struct Row {
  std::string name;
  Who who = Who::Anyone;
  // Prepares the case's folder (as this process); a text is why the row cannot run here.
  std::function<std::string(const fs::path&)> make;
  std::string target;  // relative to the case's folder, or absolute
  std::string answer;  // kSaved, or the error the page is given
  std::function<void(const fs::path&, const Seen&)> check = [](const fs::path&, const Seen&) {};
  Mount mount = Mount::None;
  std::string mount_source;  // Bind: what is mounted onto `mount_at`
  std::string mount_at;
  Writer writer = Writer::Save;
  std::size_t content_bytes = 0;  // 0: "new content"
  std::string first;              // written to the target by the child before the save
  std::string link;               // another name for `first`, made by the child beside it
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

struct stat stat_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info;
}

std::string content_of(std::size_t bytes) { return bytes == 0 ? "new content" : std::string(bytes, 'x'); }

// Adds or clears inode flags on a folder or a file; a text when this file system or this
// process cannot.
std::string set_flags(const fs::path& path, int add, int clear = 0) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags = (flags | add) & ~clear, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) ::close(fd);
  return done ? "" : "cannot set inode flags here (a file system without them, or i and a without CAP_LINUX_IMMUTABLE)";
}

int flags_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  EXPECT_TRUE(fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) << path;
  if (fd >= 0) ::close(fd);
  return flags;
}

std::optional<std::string> attribute(const fs::path& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// ----- The child: one write, reported on descriptor 3 as JSON.

constexpr int kReportFd = 3;
constexpr int kCannotMount = 77;
constexpr int kCannotBecomeSaver = 78;

void write_in_child() {
  const fs::path dir = std::getenv("SAVE_CASE_DIR");
  const fs::path target = std::getenv("SAVE_CASE_TARGET");
  const std::string first = std::getenv("SAVE_CASE_FIRST");
  const std::string content = content_of(std::stoul(std::getenv("SAVE_CASE_BYTES")));
  const std::string link = std::getenv("SAVE_CASE_LINK");
  if (!first.empty()) write(target, first);
  if (!link.empty()) fs::create_hard_link(target, target.parent_path() / link);
  std::string answer;
  if (std::string(std::getenv("SAVE_CASE_WRITER")) == "state") {
    auto written = zoom::write_level(target, 1.3);
    answer = written ? kSaved : written.error();
  } else {
    auto choose = [target](wexel::FileDialogOptions) -> asio::awaitable<DialogAnswer> {
      co_return std::optional<std::string>(target.string());
    };
    DesktopPorts ports{choose, choose, nullptr};
    auto saved = wexel::Runtime::instance().block_on(host_save_text_file({std::nullopt, std::nullopt, content}, ports));
    answer = saved ? kSaved : saved.error();
  }
  nlohmann::json report{{"answer", answer}, {"leftovers", 0}};
  std::ifstream readable(target, std::ios::binary);
  if (readable) report["content"] = read(target);
  int leftovers = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    leftovers += entry.path().filename().string().find(".tmp-") != std::string::npos;
  }
  report["leftovers"] = leftovers;
  const std::string text = report.dump();
  ASSERT_EQ(::write(kReportFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// ----- The parent: prepares, starts the child as the row asks, reads its report.

class SaveCases : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("SAVE_CASE_DIR")) return;
    dir_ = fs::temp_directory_path() / ("save-cases-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0755));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The child's report, or why it could not run the row.
  std::expected<Seen, std::string> run_child(const Row& row, const fs::path& dir) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const fs::path target = row.target.starts_with('/') ? fs::path(row.target) : dir / row.target;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("SAVE_CASE_DIR=" + dir.string());
    env_text.push_back("SAVE_CASE_TARGET=" + target.string());
    env_text.push_back("SAVE_CASE_FIRST=" + row.first);
    env_text.push_back("SAVE_CASE_LINK=" + row.link);
    env_text.push_back("SAVE_CASE_BYTES=" + std::to_string(row.content_bytes));
    env_text.push_back(std::string("SAVE_CASE_WRITER=") + (row.writer == Writer::WindowState ? "state" : "save"));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    char* argv[] = {exe.data(), const_cast<char*>(filter.c_str()), nullptr};
    const std::string source = (dir / row.mount_source).string(), at = (dir / row.mount_at).string();
    const bool saver = row.who == Who::Saver || row.who == Who::SaverInTeam;
    const gid_t groups[] = {kTeam};
    const std::size_t group_count = row.who == Who::SaverInTeam ? 1 : 0;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected("no pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only system calls between fork and exec: this process has other threads.
      if (row.mount != Mount::None) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(kCannotMount);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kCannotMount);
        const int mounted = row.mount == Mount::Bind ? ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr)
                                                     : ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m");
        if (mounted != 0) ::_exit(kCannotMount);
      }
      if (saver && (::syscall(SYS_setgroups, group_count, groups) != 0 ||
                    ::syscall(SYS_setresgid, kSaverGroup, kSaverGroup, kSaverGroup) != 0 ||
                    ::syscall(SYS_setresuid, kSaver, kSaver, kSaver) != 0)) {
        ::_exit(kCannotBecomeSaver);
      }
      if (report[1] == kReportFd ? ::fcntl(kReportFd, F_SETFD, 0) != 0 : ::dup2(report[1], kReportFd) < 0) ::_exit(126);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::unexpected("child lost");
    if (WEXITSTATUS(status) == kCannotMount) return std::unexpected("needs a private mount namespace (CAP_SYS_ADMIN)");
    if (WEXITSTATUS(status) == kCannotBecomeSaver) return std::unexpected("cannot become another user");
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed (its output is above)";
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::unexpected("the child reported nothing");
    Seen seen{json["answer"].get<std::string>(), std::nullopt, json["leftovers"].get<int>()};
    if (json.contains("content")) seen.content = json["content"].get<std::string>();
    return seen;
  }

  fs::path dir_;
};

TEST_F(SaveCases, ReplacedOnlyWhereTheFileStaysTheSameOtherwiseWrittenInPlace) {
  if (std::getenv("SAVE_CASE_DIR")) return write_in_child();

  const auto made = [](std::function<void(const fs::path&)> make) {
    return [make](const fs::path& dir) {
      make(dir);
      return std::string();
    };
  };
  const auto owned = [](const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  std::vector<fs::path> flagged;  // folders whose inode flags are cleared after their row
  ino_t plain_inode = 0;  // the row's file before the save, to tell a replacement from a write in place
  const std::string new_content = content_of(0);
  // The extended attribute a row gave the file (or its absence), and how the file must look
  // after the save: replaced by a new file that carries the same value, or written in place.
  constexpr const char* kAcl = "system.posix_acl_access";
  constexpr const char* kNoAcls = "no setfacl (package acl), or no ACLs on this file system";
  std::optional<std::string> kept_value;
  const auto setfacl = [](const std::string& args, const fs::path& p) {
    return std::system(("setfacl " + args + " " + p.string() + " 2>/dev/null").c_str()) == 0;
  };
  // A folder whose new files are made writable for the saver by its default ACL.
  const auto default_acl = [&](const fs::path& folder) {
    return setfacl("-d -m u:" + std::to_string(kSaver) + ":rw", folder);
  };
  enum class Way { Replaced, InPlace, Either };
  const auto keeps = [&](std::string file, const char* name, Way way) {
    return [&, file, name, way](const fs::path& d, const Seen&) {
      const ino_t now = stat_of(d / file).st_ino;
      if (way == Way::Replaced) EXPECT_NE(now, plain_inode) << "written in place";
      if (way == Way::InPlace) EXPECT_EQ(now, plain_inode) << "the file was replaced";
      EXPECT_EQ(attribute(d / file, name), kept_value) << name;
      EXPECT_EQ(read(d / file), new_content);
    };
  };
  constexpr int kNoDumpNoAtime = FS_NODUMP_FL | FS_NOATIME_FL;
  // A 3 MiB save onto a 1 MiB disk, of a file that is replaced or, with another name (`link`),
  // written in place.
  const auto full_disk = [&](std::string name, std::string link) {
    return Row{.name = std::move(name),
               .who = Who::Root,
               .make = made([](const fs::path& d) { fs::create_directory(d / "disk"); }),
               .target = "disk/notes.md",
               .answer = "No space left on device (os error 28)",
               .check = [](const fs::path&, const Seen& seen) { EXPECT_EQ(seen.content, "the good file"); },
               .mount = Mount::SmallDisk,
               .mount_at = "disk",
               .content_bytes = 3 << 20,
               .first = "the good file",
               .link = std::move(link)};
  };

  const std::vector<Row> rows = {
      {.name = "a plain file is replaced: a new file takes its name",
       .make = made([&](const fs::path& d) {
         write(d / "f", "old");
         fs::permissions(d / "f", fs::perms(0640));
         plain_inode = stat_of(d / "f").st_ino;
       }),
       .target = "f",
       .answer = kSaved,
       .check =
           [&](const fs::path& d, const Seen&) {
             EXPECT_NE(stat_of(d / "f").st_ino, plain_inode);
             EXPECT_EQ(stat_of(d / "f").st_mode & 07777, 0640u);
             EXPECT_EQ(read(d / "f"), new_content);
           }},
      {.name = "a file under /proc answers the write's own error",
       .who = Who::Root,
       .make = made([](const fs::path&) {}),
       .target = "/proc/version",
       .answer = "Input/output error (os error 5)"},
      {.name = "a file mounted onto another path is written through the mount",
       .who = Who::Root,
       .make = made([](const fs::path& d) {
         write(d / "source", "old");
         write(d / "mounted", "under the mount");
       }),
       .target = "mounted",
       .answer = kSaved,
       .check =
           [&](const fs::path& d, const Seen& seen) {
             EXPECT_EQ(seen.content, new_content);
             EXPECT_EQ(read(d / "source"), new_content);
             EXPECT_EQ(read(d / "mounted"), "under the mount");
           },
       .mount = Mount::Bind,
       .mount_source = "source",
       .mount_at = "mounted"},
      {.name = "a writable file in a folder the saver cannot write to",
       .who = Who::Saver,
       .make = made([&](const fs::path& d) {
         fs::create_directory(d / "locked");
         write(d / "locked" / "f", "old");
         owned(d / "locked" / "f", kSaver, kSaverGroup, 0644);
       }),
       .target = "locked/f",
       .answer = kSaved,
       .check = [&](const fs::path& d, const Seen&) { EXPECT_EQ(read(d / "locked" / "f"), new_content); }},
      {.name = "a new file in a folder the saver cannot write to",
       .who = Who::Saver,
       .make = made([](const fs::path& d) { fs::create_directory(d / "locked"); }),
       .target = "locked/new",
       .answer = "Permission denied (os error 13)",
       .check = [](const fs::path& d, const Seen&) { EXPECT_FALSE(fs::exists(d / "locked" / "new")); }},
      {.name = "a file the saver may not write",
       .who = Who::Saver,
       .make = made([&](const fs::path& d) {
         fs::create_directory(d / "mine");
         owned(d / "mine", kSaver, kSaverGroup, 0755);
         write(d / "mine" / "f", "old");
         owned(d / "mine" / "f", kSaver, kSaverGroup, 0444);
       }),
       .target = "mine/f",
       .answer = "Permission denied (os error 13)",
       .check = [](const fs::path& d, const Seen&) { EXPECT_EQ(read(d / "mine" / "f"), "old"); }},
      {.name = "a file in an immutable folder",
       .who = Who::Root,
       .make =
           [&](const fs::path& d) {
             fs::create_directory(d / "frozen");
             write(d / "frozen" / "f", "old");
             flagged.push_back(d / "frozen");
             return set_flags(d / "frozen", FS_IMMUTABLE_FL);
           },
       .target = "frozen/f",
       .answer = kSaved,
       .check = [&](const fs::path& d, const Seen&) { EXPECT_EQ(read(d / "frozen" / "f"), new_content); }},
      {.name = "a file in an append-only folder",
       .who = Who::Root,
       .make =
           [&](const fs::path& d) {
             fs::create_directory(d / "log");
             write(d / "log" / "f", "old");
             flagged.push_back(d / "log");
             return set_flags(d / "log", FS_APPEND_FL);
           },
       .target = "log/f",
       .answer = kSaved,
       .check = [&](const fs::path& d, const Seen&) { EXPECT_EQ(read(d / "log" / "f"), new_content); }},
      {.name = "a file with another hard link: both names hold the new content",
       .make = made([](const fs::path& d) {
         write(d / "f", "old");
         fs::create_hard_link(d / "f", d / "g");
       }),
       .target = "f",
       .answer = kSaved,
       .check =
           [&](const fs::path& d, const Seen&) {
             EXPECT_EQ(read(d / "g"), new_content);
             EXPECT_EQ(stat_of(d / "f").st_ino, stat_of(d / "g").st_ino);
           }},
      {.name = "a file with a POSIX ACL is replaced and keeps it: the user it lets write still may",
       .make =
           [&](const fs::path& d) {
             write(d / "f", "old");
             plain_inode = stat_of(d / "f").st_ino;
             kept_value = setfacl("-m u:" + std::to_string(kSaver) + ":rw", d / "f") ? attribute(d / "f", kAcl)
                                                                                     : std::nullopt;
             return kept_value ? std::string() : kNoAcls;
           },
       .target = "f",
       .answer = kSaved,
       .check = keeps("f", kAcl, Way::Replaced)},
      {.name = "a file in a folder with a default ACL is replaced and has the same ACL as before",
       .make =
           [&](const fs::path& d) {
             fs::create_directory(d / "shared");
             if (!default_acl(d / "shared")) return std::string(kNoAcls);
             write(d / "shared" / "f", "old");
             plain_inode = stat_of(d / "shared" / "f").st_ino;
             kept_value = attribute(d / "shared" / "f", kAcl);
             return kept_value ? std::string() : "this file system gives new files no ACL of their folder";
           },
       .target = "shared/f",
       .answer = kSaved,
       .check = keeps("shared/f", kAcl, Way::Replaced)},
      {.name = "a file whose own ACL differs from its folder's default keeps its own",
       .make =
           [&](const fs::path& d) {
             fs::create_directory(d / "shared");
             write(d / "shared" / "f", "old");
             if (!default_acl(d / "shared") ||
                 !setfacl("--set u::rw,g::r,o::-,u:" + std::to_string(kOwner) + ":r,m::r", d / "shared" / "f")) {
               return std::string(kNoAcls);
             }
             plain_inode = stat_of(d / "shared" / "f").st_ino;
             kept_value = attribute(d / "shared" / "f", kAcl);
             return std::string();
           },
       .target = "shared/f",
       .answer = kSaved,
       .check = keeps("shared/f", kAcl, Way::Either)},
      {.name = "a file without the ACL its folder gives new files stays without one",
       .make =
           [&](const fs::path& d) {
             fs::create_directory(d / "shared");
             write(d / "shared" / "f", "old");
             fs::permissions(d / "shared" / "f", fs::perms(0640));
             if (!default_acl(d / "shared")) return std::string(kNoAcls);
             plain_inode = stat_of(d / "shared" / "f").st_ino;
             kept_value = std::nullopt;
             return std::string();
           },
       .target = "shared/f",
       .answer = kSaved,
       .check =
           [&](const fs::path& d, const Seen& seen) {
             keeps("shared/f", kAcl, Way::Replaced)(d, seen);
             EXPECT_EQ(stat_of(d / "shared" / "f").st_mode & 07777, 0640u);
           }},
      {.name = "a file with a user. attribute is replaced and keeps it",
       .make =
           [&](const fs::path& d) {
             write(d / "f", "old");
             plain_inode = stat_of(d / "f").st_ino;
             kept_value = "camera";
             const bool set = ::setxattr((d / "f").c_str(), "user.origin", "camera", 6, 0) == 0;
             return set ? std::string() : "no user. attributes on this file system";
           },
       .target = "f",
       .answer = kSaved,
       .check = keeps("f", "user.origin", Way::Replaced)},
      {.name = "an attribute the saver may not give a new file keeps the file written in place",
       .who = Who::Saver,
       .make =
           [&](const fs::path& d) {
             fs::create_directory(d / "mine");
             owned(d / "mine", kSaver, kSaverGroup, 0755);
             write(d / "mine" / "f", "old");
             owned(d / "mine" / "f", kSaver, kSaverGroup, 0644);
             plain_inode = stat_of(d / "mine" / "f").st_ino;
             kept_value = "camera";
             // Only a process with CAP_SYS_ADMIN may set a security. attribute, as a label is.
             const bool set = ::setxattr((d / "mine" / "f").c_str(), "security.origin", "camera", 6, 0) == 0;
             return set ? std::string() : "cannot set security. attributes here";
           },
       .target = "mine/f",
       .answer = kSaved,
       .check = keeps("mine/f", "security.origin", Way::InPlace)},
      {.name = "file capabilities go with the old content, as any write takes them",
       .who = Who::Root,
       .make =
           [&](const fs::path& d) {
             write(d / "f", "old");
             plain_inode = stat_of(d / "f").st_ino;
             kept_value = std::nullopt;
             vfs_cap_data raw_socket{};
             raw_socket.magic_etc = VFS_CAP_REVISION_2;
             raw_socket.data[0].permitted = 1u << CAP_NET_RAW;
             const bool set =
                 ::setxattr((d / "f").c_str(), "security.capability", &raw_socket, sizeof raw_socket, 0) == 0;
             return set ? std::string() : "cannot set file capabilities here (CAP_SETFCAP)";
           },
       .target = "f",
       .answer = kSaved,
       .check = keeps("f", "security.capability", Way::Replaced)},
      {.name = "a file marked no dump and no atime keeps both flags",
       .make =
           [&](const fs::path& d) {
             write(d / "f", "old");
             plain_inode = stat_of(d / "f").st_ino;
             return set_flags(d / "f", kNoDumpNoAtime);
           },
       .target = "f",
       .answer = kSaved,
       .check =
           [&](const fs::path& d, const Seen&) {
             EXPECT_EQ(stat_of(d / "f").st_ino, plain_inode) << "the file was replaced";
             EXPECT_EQ(flags_of(d / "f") & kNoDumpNoAtime, kNoDumpNoAtime);
             EXPECT_EQ(read(d / "f"), new_content);
           }},
      {.name = "flags the folder gives every new file are no reason to write in place",
       .make =
           [&](const fs::path& d) {
             fs::create_directory(d / "marked");
             if (std::string cannot = set_flags(d / "marked", kNoDumpNoAtime); !cannot.empty()) return cannot;
             write(d / "marked" / "f", "old");
             plain_inode = stat_of(d / "marked" / "f").st_ino;
             const bool inherited = (flags_of(d / "marked" / "f") & kNoDumpNoAtime) == kNoDumpNoAtime;
             return inherited ? std::string() : "this file system gives new files no flags of their folder";
           },
       .target = "marked/f",
       .answer = kSaved,
       .check =
           [&](const fs::path& d, const Seen&) {
             EXPECT_NE(stat_of(d / "marked" / "f").st_ino, plain_inode) << "written in place";
             EXPECT_EQ(flags_of(d / "marked" / "f") & kNoDumpNoAtime, kNoDumpNoAtime);
             EXPECT_EQ(read(d / "marked" / "f"), new_content);
           }},
      {.name = "mode 6755 stays 6755",
       .who = Who::Root,
       .make = made([&](const fs::path& d) {
         write(d / "f", "old");
         owned(d / "f", 0, 0, 06755);
       }),
       .target = "f",
       .answer = kSaved,
       .check =
           [&](const fs::path& d, const Seen&) {
             EXPECT_EQ(stat_of(d / "f").st_mode & 07777, 06755u);
             EXPECT_EQ(read(d / "f"), new_content);
           }},
      {.name = "a group-writable file saved by a member of its group keeps its owner",
       .who = Who::SaverInTeam,
       .make = made([&](const fs::path& d) {
         fs::create_directory(d / "shared");
         fs::permissions(d / "shared", fs::perms(0777));
         write(d / "shared" / "f", "old");
         owned(d / "shared" / "f", kOwner, kTeam, 0664);
       }),
       .target = "shared/f",
       .answer = kSaved,
       .check =
           [&](const fs::path& d, const Seen&) {
             const auto info = stat_of(d / "shared" / "f");
             EXPECT_EQ(info.st_uid, kOwner);
             EXPECT_EQ(info.st_gid, kTeam);
             EXPECT_EQ(info.st_mode & 07777, 0664u);
             EXPECT_EQ(read(d / "shared" / "f"), new_content);
           }},
      full_disk("a full disk keeps the old content", ""),
      full_disk("a full disk keeps the old content of a file written in place", "other-name"),
      {.name = "window-state.json mounted into a container",
       .who = Who::Root,
       .make = made([](const fs::path& d) {
         write(d / "state", R"({"theme": "dark"})");
         write(d / "window-state.json", "{}");
       }),
       .target = "window-state.json",
       .answer = kSaved,
       .check =
           [](const fs::path& d, const Seen&) {
             EXPECT_EQ(read(d / "state"), "{\n  \"theme\": \"dark\",\n  \"zoom\": 1.3\n}\n");
           },
       .mount = Mount::Bind,
       .mount_source = "state",
       .mount_at = "window-state.json",
       .writer = Writer::WindowState},
  };

  const bool root = ::geteuid() == 0;
  std::vector<std::string> skipped;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    if (row.who != Who::Anyone && !root) {
      skipped.push_back(row.name + ": needs root (to be another user or to mount)");
      continue;
    }
    const fs::path dir = dir_ / ("case-" + std::to_string(i));
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0755));
    if (const std::string cannot = row.make(dir); !cannot.empty()) {
      skipped.push_back(row.name + ": " + cannot);
    } else if (auto seen = run_child(row, dir); !seen) {
      skipped.push_back(row.name + ": " + seen.error());
    } else {
      EXPECT_EQ(seen->answer, row.answer);
      EXPECT_EQ(seen->leftovers, 0) << "a temporary file was left";
      row.check(dir, *seen);
    }
    for (const auto& folder : flagged) set_flags(folder, 0, FS_IMMUTABLE_FL | FS_APPEND_FL);
    flagged.clear();
  }
  for (const auto& why : skipped) std::printf("skipped: %s\n", why.c_str());
}

}  // namespace
}  // namespace shell
