/*
 * Runner tests get a fresh directory under the system temp path from ScratchDir, and its
 * destructor deletes that directory with everything in it. write_file creates any missing parent
 * directories before writing the bytes unchanged. read_file returns a file's whole contents.
 * kLockText is a lock document with two targets for the tests to parse.
 */
#pragma once
// Shared by the runner tests: a scratch directory removed at the end, and file helpers.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace runner_test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "runner-test-XXXXXX").native();
    // mkdtemp replaces the trailing X's inside the buffer itself, which is why a mutable
    // std::string is passed rather than the path.
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline constexpr std::string_view kLockText = R"({
  "version": "1.2.0",
  "pythonVersion": "3.12.4",
  "pythonBuildStandaloneRelease": "20240726",
  "targets": {
    "linux-x64": {"triple": "x86_64-unknown-linux-gnu", "sha256": "abc123", "runner": "python/bin/python3"},
    "darwin-arm64": {"triple": "aarch64-apple-darwin", "sha256": "def456", "runner": "python/bin/python3"}
  }
})";

}  // namespace runner_test
