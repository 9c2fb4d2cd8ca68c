// Runs the process entry as a child (with a stand-in shell) and checks what it hands over.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or error and closes the descriptor. End of file only comes once every
// write end is closed.
std::string drain(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, n);
  close(fd);
  return data;
}

// Runs the probe with exactly `args` after its own path and exactly `env` as its whole
// environment. An empty `env` therefore means no variables at all.
Outcome run_probe(std::vector<std::string> args, std::vector<std::string> env) {
  int out[2], err[2];
  // On pipe failure the returned status stays at −1, which fails the callers' status checks.
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv{const_cast<char*>(WEXEL_ENTRY_PROBE)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(WEXEL_ENTRY_PROBE, argv.data(), envp.data());
    // Leaves at once when exec fails, without running the parent's exit handlers or test
    // framework, and reports 127.
    _exit(127);
  }
  close(out[1]);
  // The parent must close its copies of the write ends, otherwise drain never sees end of file.
  close(err[1]);
  Outcome o;
  // The probe writes little, so reading one pipe after the other cannot block the child.
  o.out = drain(out[0]);
  o.err = drain(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal also yields −1.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(EntryProcess, HandsTheFixedConfigurationAndContextToTheShell) {
  Outcome plain = run_probe({}, {});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_NE(plain.out.find("config ostine|Ostine|.ostine\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("version 0.2.43\n"), std::string::npos) << plain.out;
  // The same 173-byte page size that the context-thread test expects.
  EXPECT_NE(plain.out.find("page 173\n"), std::string::npos) << plain.out;

  // Arguments and environment change nothing.
  Outcome busy = run_probe({"--help", "-v", "http://example.com/", ""},
                           {"HOME=/nonexistent", "VELLMAR_USER_DATA_DIR=/tmp/x", "LANG=C",
                            "VELLMAR_APP_UPDATE=0", "CI=1"});
  ASSERT_EQ(busy.status, 0) << busy.err;
  // Output must be identical byte for byte: neither arguments, including an empty one, nor the
  // home directory, the data directory or other variables change what is printed.
  EXPECT_EQ(busy.out, plain.out);
  EXPECT_EQ(busy.err, "");
}

}  // namespace
