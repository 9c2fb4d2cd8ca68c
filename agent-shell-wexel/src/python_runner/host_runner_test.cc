/*
 * Tests resolve_python_runner against a scratch install tree and data directory, plus quoted. The
 * RunnerChoice fixture clears the environment variable around each test and writes an empty
 * sidecar interpreter; tests then write product.json and the lock and call choose(), which
 * resolves into state_. Checks cover the returned runner or exact error text and, through
 * snapshot, what was configured.
 */
#include "host_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace python_runner;
using runner_test::ScratchDir;
using runner_test::write_file;

namespace {

/// An install tree and a user data directory; TAVRIX_PYTHON cleared for the test.
class RunnerChoice : public ::testing::Test {
 protected:
  // Restored in TearDown so the caller's own setting is neither lost nor seen by these tests.
  void SetUp() override {
    if (const char* v = std::getenv("TAVRIX_PYTHON")) saved_ = v;
    ::unsetenv("TAVRIX_PYTHON");
    paths_ = node_host::HostPaths{.node = "/usr/bin/node", .server = root() / "app/products/ostine/server.js",
                       .app_dist = root() / "app", .web_dist = root() / "web", .engine_dir = root() / "engine",
                       .sidecar_python = root() / "runtime/python3"};
    write_file(paths_.sidecar_python, "");
  }
  void TearDown() override {
    if (saved_) ::setenv("TAVRIX_PYTHON", saved_->c_str(), 1);
    else ::unsetenv("TAVRIX_PYTHON");
  }
  fs::path root() const { return dir_.path() / "res"; }
  fs::path data() const { return dir_.path() / "data"; }
  void product(std::string_view text) { write_file(paths_.app_dist / "products/ostine/product.json", text); }
  void lock(std::string_view text) { write_file(paths_.engine_dir / "python-runner-lock.json", text); }
  std::expected<std::optional<fs::path>, std::string> choose() {
    return resolve_python_runner(state_, paths_, data(), "ostine");
  }

  ScratchDir dir_;
  node_host::HostPaths paths_;
  PythonRunnerState state_;
  std::optional<std::string> saved_;
};

// Empty, relative and missing values share one message; a directory also fails and, returning
// before configure, leaves the state unconfigured.
TEST_F(RunnerChoice, EnvironmentInterpreterMustBeAnAbsoluteFile) {
  for (const char* value : {"", "python3", "/nonexistent/python3"}) {
    ::setenv("TAVRIX_PYTHON", value, 1);
    auto r = choose();
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error(), "TAVRIX_PYTHON must name an existing absolute file");
  }
  ::setenv("TAVRIX_PYTHON", root().c_str(), 1);  // a directory
  EXPECT_FALSE(choose());
  EXPECT_FALSE(snapshot(state_).active_runner);  // not configured

  ::setenv("TAVRIX_PYTHON", paths_.sidecar_python.c_str(), 1);
  EXPECT_EQ(choose(), paths_.sidecar_python);
  EXPECT_EQ(snapshot(state_).active_runner, paths_.sidecar_python.native());
  EXPECT_FALSE(snapshot(state_).supported);
}

// Walks product.json through missing, a directory, no key, null, a non-string, a duplicate key
// with its exact position, and finally sidecar.
TEST_F(RunnerChoice, ProductModes) {
  auto missing = choose();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  fs::create_directories(paths_.app_dist / "products/ostine/product.json");
  EXPECT_EQ(choose().error(), "Is a directory (os error 21)");
  fs::remove(paths_.app_dist / "products/ostine/product.json");

  product(R"({"name":"x"})");
  EXPECT_EQ(choose(), std::nullopt);
  product(R"({"pythonRunner":null})");
  EXPECT_EQ(choose(), std::nullopt);
  EXPECT_FALSE(snapshot(state_).active_runner);

  product(R"({"pythonRunner":1})");
  EXPECT_FALSE(choose());
  product(R"({"pythonRunner":"sidecar","pythonRunner":"sidecar"})");
  EXPECT_EQ(choose().error(), "duplicate field `pythonRunner` at line 1 column 40");

  product(R"({"pythonRunner":"sidecar"})");
  EXPECT_EQ(choose(), paths_.sidecar_python);
  EXPECT_EQ(snapshot(state_).configured_runner, paths_.sidecar_python.native());
}

// With mode "Bundle" the errors track the lock until it is valid; only then does the
// case-sensitive mode fail.
TEST_F(RunnerChoice, LockedModes) {
  product(R"({"pythonRunner":"Bundle"})");
  EXPECT_EQ(choose().error(), "No such file or directory (os error 2)");  // the lock is read before the mode is examined
  fs::create_directories(paths_.engine_dir / "python-runner-lock.json");
  EXPECT_EQ(choose().error(), "Is a directory (os error 21)");
  fs::remove(paths_.engine_dir / "python-runner-lock.json");
  lock("{");
  EXPECT_FALSE(choose());
  lock(R"({"version":"1.2.0","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{}})");
  EXPECT_EQ(choose().error(), "Python runner does not support linux-x64");
  lock(runner_test::kLockText);
  EXPECT_EQ(choose().error(), "unsupported pythonRunner mode \"Bundle\"");
  product("{\"pythonRunner\":\"a\\\"b\\n\\u0001\"}");
  EXPECT_EQ(choose().error(), R"(unsupported pythonRunner mode "a\"b\n\u{1}")");

  product(R"({"pythonRunner":"bundle"})");
  EXPECT_EQ(choose().error(), "bundled Python runner is missing");
  const fs::path bundled = paths_.engine_dir / "python-runner/python/bin/python3";
  write_file(bundled, "");
  EXPECT_EQ(choose(), bundled);
  EXPECT_FALSE(snapshot(state_).supported);

  product(R"({"pythonRunner":"download"})");
  // Download mode with nothing installed returns no runner yet marks the fresh state supported.
  PythonRunnerState fresh;
  EXPECT_EQ(resolve_python_runner(fresh, paths_, data(), "ostine"), std::nullopt);
  EXPECT_TRUE(snapshot(fresh).supported);
  EXPECT_FALSE(snapshot(fresh).active_runner);

  // The default install is chosen once present; a local config then overrides it and the state
  // reports source local.
  const fs::path installed = data() / "python-runner/1.2.0/linux-x64/python/bin/python3";
  write_file(installed, "");
  EXPECT_EQ(choose(), installed);
  const fs::path local = dir_.path() / "local/python3";
  write_file(local, "");
  ASSERT_TRUE(write_config(data(), RunnerConfig{.source = "local", .path = local.native(), .runner = local}));
  EXPECT_EQ(choose(), local);
  EXPECT_EQ(snapshot(state_).source, "local");
}

TEST(RunnerQuoted, EscapesLikeMessagesShowValues) {
  EXPECT_EQ(quoted("plain"), "\"plain\"");
  EXPECT_EQ(quoted(std::string_view("\\ \t\r\0\x7f", 6)), "\"\\\\ \\t\\r\\0\\u{7f}\"");
  EXPECT_EQ(quoted("\xc2\x85 é"), "\"\\u{85} é\"");
}

}  // namespace
