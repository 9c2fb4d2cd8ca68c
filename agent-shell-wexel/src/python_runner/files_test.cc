/*
 * Tests the runner's file layer through its public calls: parsing and reading the lock, reading
 * and writing the per-user python-runner/config.json, resolving configured and default runner
 * paths, and deriving download URLs and custom install paths. Each test works in its own
 * ScratchDir, so no disk state is shared, and context_in builds contexts from the shared kLockText
 * fixture. Failures are checked against exact error texts, including line and column positions, so
 * the parser's wording is pinned here.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace python_runner;
using runner_test::kLockText;
using runner_test::ScratchDir;

namespace {

// Dereferences the parse result and the linux-x64 lookup without checks, so it relies on the
// fixture parsing and listing that platform, which the first test asserts.
RunnerContext context_in(const fs::path& dir) {
  auto lock = PythonRunnerLock::parse(kLockText);
  return RunnerContext{.user_data_dir = dir, .node = "/usr/bin/node", .engine_dir = "/engine", .lock = *lock,
                       .platform = "linux-x64", .target = *lock->target("linux-x64"), .downloadable = true};
}

// target() returns a pointer that is null for an unlisted platform, so windows-x64 compares with
// nullptr instead of failing.
TEST(RunnerLock, ReadsEveryTargetAndLooksUpThePlatform) {
  auto lock = PythonRunnerLock::parse(kLockText);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock->version, "1.2.0");
  EXPECT_EQ(lock->python_version, "3.12.4");
  EXPECT_EQ(lock->python_build_standalone_release, "20240726");
  EXPECT_EQ(lock->targets.size(), 2u);
  ASSERT_NE(lock->target("linux-x64"), nullptr);
  EXPECT_EQ(lock->target("linux-x64")->sha256, "abc123");
  EXPECT_EQ(lock->target("windows-x64"), nullptr);
}

// Each case pairs bad lock text with its exact message, in the form "what went wrong at line L
// column C". Targets for other platforms are validated in full, so a missing sha256 under any
// platform rejects the whole lock.
TEST(RunnerLock, RefusesWhatTheReaderRefuses) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;
  } cases[] = {
      {"missing version", R"({"pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{}})",
       "missing field `version` at line 1 column 69"},
      {"duplicate key", "{\"version\":\"1\",\n \"version\":\"2\",\"pythonVersion\":\"3\",\"pythonBuildStandaloneRelease\":\"r\",\"targets\":{}}",
       "duplicate field `version` at line 2 column 10"},
      {"number for a string", R"({"version":1,"pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"other platform lacks sha256",
       R"({"version":"1","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{"linux-x64":{"triple":"t","sha256":"s","runner":"r"},"x":{"triple":"t","runner":"r"}}})",
       "missing field `sha256` at line 1 column 165"},
      {"trailing text", R"({"version":"1","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{}} x)",
       "trailing characters at line 1 column 85"},
      {"not an object", "[]", "invalid type: sequence, expected a lock object at line 1 column 2"},
      {"targets not a map", R"({"version":"1","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":7})",
       "invalid type: integer `7`, expected a map at line 1 column 81"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto lock = PythonRunnerLock::parse(c.text);
    ASSERT_FALSE(lock) << c.name;
    EXPECT_EQ(lock.error(), c.error_part) << c.name;
  }
}

// A repeated platform key inside targets is not rejected like a repeated top-level field: the
// later entry wins, so triple is b. A missing file reports the system's text for errno 2.
TEST(RunnerLock, RepeatedPlatformCountsWithItsLastEntryAndFileErrorsAreTheSystemsText) {
  auto lock = PythonRunnerLock::parse(
      R"({"version":"1","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{"p":{"triple":"a","sha256":"1","runner":"x"},"p":{"triple":"b","sha256":"2","runner":"y"}}})");
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock->target("p")->triple, "b");

  ScratchDir dir;
  auto missing = PythonRunnerLock::read(dir.path() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A lone 0xE9 byte is not valid UTF-8, so read() must fail; only the failure is asserted, not
  // its text.
  runner_test::write_file(dir.path() / "latin1.json", "{\"version\":\"\xe9\"}");
  EXPECT_FALSE(PythonRunnerLock::read(dir.path() / "latin1.json"));
}

// Only whether read_config yields a value is checked. Source may be any string, unknown keys are
// ignored and a null url counts as absent, while duplicates, wrong types, trailing text, bad
// UTF-8, empty input and 100000 nested brackets all read as no config.
TEST(RunnerConfigFile, ReadsOnlyWholeWellTypedFiles) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"minimal", R"({"source":"default","runner":"/r"})", true},
      {"url null reads as absent", R"({"source":"url","url":null,"runner":"/r"})", true},
      {"unknown keys ignored, any source", R"({"source":"odd","runner":"/r","extra":[1]})", true},
      {"text after the object", R"({"source":"default","runner":"/r"} {})", false},
      {"no source", R"({"runner":"/r"})", false},
      {"runner a number", R"({"source":"default","runner":5})", false},
      {"source twice", R"({"source":"a","source":"b","runner":"/r"})", false},
      {"url a number", R"({"source":"url","url":1,"runner":"/r"})", false},
      {"invalid UTF-8", "{\"source\":\"\xff\",\"runner\":\"/r\"}", false},
      {"empty", "", false},
      {"huge nesting", std::string(100000, '['), false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    runner_test::write_file(dir.path() / "python-runner/config.json", c.text);
    EXPECT_EQ(read_config(dir.path()).has_value(), c.readable) << c.name;
  }
  ScratchDir dir;
  runner_test::write_file(dir.path() / "python-runner/config.json", R"({"source":"url","url":null,"runner":"/r"})");
  EXPECT_EQ(read_config(dir.path())->url, std::nullopt);
  EXPECT_EQ(read_config(dir.path() / "nowhere"), std::nullopt);
}

// A FIFO would block a reader until a writer appears and /dev/zero never ends, so this test
// finishing at all is part of the check; both readers must return nullopt for each kind.
TEST(RunnerFiles, SpecialFilesReadAsUnreadableWithoutStallingOrEnding) {
  ScratchDir dir;
  const fs::path config = dir.path() / "python-runner/config.json";
  fs::create_directories(config.parent_path());
  const std::pair<const char*, std::function<void()>> kinds[] = {
      {"directory", [&] { fs::create_directory(config); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", config); }},
  };
  for (const auto& [name, make] : kinds) {
    fs::remove_all(config);
    make();
    EXPECT_EQ(read_config(dir.path()), std::nullopt) << name;
    EXPECT_EQ(configured_runner(dir.path()), std::nullopt) << name;
  }
  // The lock reader refuses the two differently: a directory gives errno 21's system text, a FIFO
  // the fixed text "not a regular file".
  fs::create_directory(dir.path() / "lock.json");
  EXPECT_EQ(PythonRunnerLock::read(dir.path() / "lock.json").error(), "Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo-lock.json").c_str(), 0600), 0);
  EXPECT_EQ(PythonRunnerLock::read(dir.path() / "fifo-lock.json").error(), "not a regular file");
}

// Pins the layout byte for byte: two-space indent, keys in the order source, url, path, runner,
// absent optionals omitted, inner quotes escaped, no trailing newline, and no .tmp file left
// behind.
TEST(RunnerConfigFile, WritesTheExactLayoutThroughATemporaryFile) {
  ScratchDir dir;
  ASSERT_TRUE(write_config(dir.path(), RunnerConfig{.source = "default", .runner = "/a/python3"}));
  EXPECT_EQ(runner_test::read_file(dir.path() / "python-runner/config.json"),
            "{\n  \"source\": \"default\",\n  \"runner\": \"/a/python3\"\n}");
  EXPECT_FALSE(fs::exists(dir.path() / "python-runner/config.json.tmp"));

  ASSERT_TRUE(write_config(dir.path(), RunnerConfig{.source = "local", .url = "http://x/\"q\"", .path = "/p",
                                                    .runner = "/p"}));
  EXPECT_EQ(runner_test::read_file(dir.path() / "python-runner/config.json"),
            "{\n  \"source\": \"local\",\n  \"url\": \"http://x/\\\"q\\\"\",\n  \"path\": \"/p\",\n  \"runner\": \"/p\"\n}");
  const RunnerConfig expected{.source = "local", .url = "http://x/\"q\"", .path = "/p", .runner = "/p"};
  EXPECT_EQ(read_config(dir.path()), expected);
}

// Byte 0xFF cannot be encoded as UTF-8, so the write fails and /old still reads back; a regular
// file in place of the data directory fails with "Not a directory".
TEST(RunnerConfigFile, WriteFailuresLeaveTheOldFile) {
  ScratchDir dir;
  ASSERT_TRUE(write_config(dir.path(), RunnerConfig{.source = "default", .runner = "/old"}));
  auto bad = write_config(dir.path(), RunnerConfig{.source = "default", .runner = "/bad\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_config(dir.path())->runner, "/old");

  runner_test::write_file(dir.path() / "file", "x");
  auto blocked = write_config(dir.path() / "file", RunnerConfig{.source = "default", .runner = "/r"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory");
}

// Whatever sits at config.json.tmp must be replaced, not written into: afterwards outside keeps
// its text, config.json is no symlink, and nothing, not even a dangling link, remains at the
// temporary name.
TEST(RunnerConfigFile, WhateverStandsAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  ScratchDir dir;
  const fs::path config = dir.path() / "python-runner/config.json";
  const fs::path temporary = dir.path() / "python-runner/config.json.tmp";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(config.parent_path());
  const std::pair<const char*, std::function<void()>> kinds[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); }},
      {"link to another file", [&] { fs::create_symlink(outside, temporary); }},
      {"regular file", [&] { runner_test::write_file(temporary, "left over"); }},
  };
  for (const auto& [name, make] : kinds) {
    runner_test::write_file(outside, "not the config");
    make();
    ASSERT_TRUE(write_config(dir.path(), RunnerConfig{.source = "default", .runner = "/r"})) << name;
    EXPECT_EQ(read_config(dir.path())->runner, "/r") << name;
    EXPECT_FALSE(fs::is_symlink(config)) << name;
    EXPECT_EQ(runner_test::read_file(outside), "not the config") << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << name;
  }
}

// Eight threads write 20 times each, runners of 20000 and 30000 characters making any interleaving
// visible; the final file must equal one whole config.
TEST(RunnerConfigFile, ConcurrentWritersNeverLeaveAMixedFile) {
  ScratchDir dir;
  const RunnerConfig a{.source = "default", .runner = "/" + std::string(20000, 'a')};
  const RunnerConfig b{.source = "local", .path = "/b", .runner = "/" + std::string(30000, 'b')};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) ASSERT_TRUE(write_config(dir.path(), i % 2 ? a : b));
    });
  }
  for (auto& t : writers) t.join();
  const auto config = read_config(dir.path());
  ASSERT_TRUE(config);
  EXPECT_TRUE(*config == a || *config == b);
}

// A configured runner counts only as an absolute path to an existing regular file. The default is
// found under python-runner/1.2.0/linux-x64, lock version then platform, and is nullopt until that
// file exists; an absolute target runner is returned as is.
TEST(RunnerPaths, ConfiguredAndDefaultRunnersMustBeRegularFiles) {
  ScratchDir dir;
  const fs::path python = dir.path() / "bin/python3";
  runner_test::write_file(python, "");
  const auto with_runner = [&](const std::string& runner) {
    runner_test::write_file(dir.path() / "python-runner/config.json",
                            R"({"source":"local","runner":")" + runner + R"("})");
    return configured_runner(dir.path());
  };
  EXPECT_EQ(with_runner(python.native()), python);
  EXPECT_EQ(with_runner("bin/python3"), std::nullopt);
  EXPECT_EQ(with_runner((dir.path() / "gone").native()), std::nullopt);
  EXPECT_EQ(with_runner((dir.path() / "bin").native()), std::nullopt);

  const RunnerContext context = context_in(dir.path());
  EXPECT_EQ(default_runner(dir.path(), context.lock, "linux-x64", context.target), std::nullopt);
  const fs::path installed = dir.path() / "python-runner/1.2.0/linux-x64/python/bin/python3";
  runner_test::write_file(installed, "");
  EXPECT_EQ(default_runner(dir.path(), context.lock, "linux-x64", context.target), installed);
  EXPECT_EQ(default_destination(context) / context.target.runner, installed);

  PythonRunnerTarget absolute = context.target;
  absolute.runner = python.native();
  EXPECT_EQ(default_runner(dir.path(), context.lock, "linux-x64", absolute), python);
}

// The name is custom- plus 12 hex characters from the URL's SHA-256, so host case or a trailing
// slash changes it: no URL normalization happens.
TEST(RunnerPaths, CustomDestinationFollowsTheUrlByteForByte) {
  const RunnerContext context = context_in("/data");
  const fs::path a = custom_destination(context, "https://example.test/python.tar.gz");
  EXPECT_EQ(a, custom_destination(context, "https://example.test/python.tar.gz"));
  EXPECT_EQ(a.parent_path(), "/data/python-runner");
  EXPECT_EQ(a.filename().native().size(), std::string("custom-").size() + 12);
  EXPECT_NE(a, custom_destination(context, "https://EXAMPLE.test/python.tar.gz"));
  EXPECT_NE(a, custom_destination(context, "https://example.test/python.tar.gz/"));
  // SHA-256 of "abc" begins ba7816bf8f01.
  EXPECT_EQ(custom_destination(context, "abc"), "/data/python-runner/custom-ba7816bf8f01");
}

// The base must end with a slash, since the release directory and archive name are appended
// directly after it.
TEST(RunnerPaths, DefaultUrlIsTheBaseReleaseAndArchiveName) {
  const RunnerContext context = context_in("/data");
  EXPECT_EQ(default_url(context), std::string(RUNNER_BASE_URL) +
                                      "20240726/cpython-3.12.4+20240726-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz");
  EXPECT_TRUE(default_download_base().ends_with("/"));
}

// Doubled separators, dot segments and a trailing slash are ignored, but relative never equals
// absolute; two absent runners count as the same.
TEST(RunnerPaths, SamePathIgnoresSeparatorsAndDots) {
  EXPECT_TRUE(same_path("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/b", "/a/c"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  EXPECT_TRUE(same_runner(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_runner(fs::path("/a"), std::nullopt));
}

}  // namespace
