// Benchmark of the update package path on a 100 MiB package (a program, not a test):
//   updater_bench                 verify (both signature forms) and install, medians of 5 runs
//   updater_bench --download URL  one download into memory; prints the package size and the
//                                 growth of the peak resident size during the download
// updater_bench.py runs both, the second against an HTTPS server on loopback.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "wexel/updater/fetch.h"
#include "wexel/updater/minisign.h"
#include "wexel/updater/package.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPackageBytes = 100u << 20;
constexpr int kRuns = 5;

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An uncompressed tar of an install tree: the program and one large resource of random bytes.
std::vector<std::uint8_t> make_package() {
  std::vector<char> filler(kPackageBytes - (64u << 10));
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= filler.size(); i += 8) {
    std::uint64_t v = rng();
    std::copy_n(reinterpret_cast<char*>(&v), 8, filler.data() + i);
  }
  std::vector<std::uint8_t> out(kPackageBytes + (1u << 20));
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  auto add = [&](const char* name, const char* data, size_t size, int perm) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, la_int64_t(size));
    archive_write_header(a, e);
    archive_write_data(a, data, size);
    archive_entry_free(e);
  };
  const char program[] = "#!/bin/sh\n";
  add("app", program, sizeof program - 1, 0755);
  add(".install-tree", "", 0, 0644);
  add("resources/blob.bin", filler.data(), filler.size(), 0644);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int bench_verify_and_install() {
  const fs::path dir = fs::temp_directory_path() / ("updater-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto package = make_package();
  std::ofstream(dir / "package.tar", std::ios::binary)
      .write(reinterpret_cast<const char*>(package.data()), std::streamsize(package.size()));
  const std::string in_dir = "cd " + dir.string() + " && ";
  if (std::system((in_dir + "minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && "
                   "minisign -S -s k.key -m package.tar -x pre.sig >/dev/null 2>&1 && "
                   "minisign -S -l -s k.key -m package.tar -x legacy.sig >/dev/null 2>&1")
                      .c_str()) != 0) {
    std::fprintf(stderr, "minisign failed\n");
    return 1;
  }
  auto key = wexel::minisign::parse_public_key(read_file(dir / "k.pub"));
  std::printf("package: %.1f MiB\n", double(package.size()) / (1 << 20));
  for (const char* form : {"pre.sig", "legacy.sig"}) {
    auto sig = wexel::minisign::parse_signature(read_file(dir / form));
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
      auto start = Clock::now();
      auto ok = wexel::minisign::verify(*key, *sig, package);
      times.push_back(seconds_since(start));
      if (!ok) {
        std::fprintf(stderr, "verify failed: %s\n", ok.error().c_str());
        return 1;
      }
    }
    std::printf("verify (%s): median %.3f s of %d\n", form, median(times), kRuns);
  }
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path tree = dir / "opt" / "ostine";
    fs::remove_all(dir / "opt");
    fs::create_directories(tree / "resources");
    std::ofstream(tree / "app") << "old";
    std::ofstream(tree / ".install-tree");
    auto start = Clock::now();
    auto ok = wexel::package::install(package, tree, "app");
    times.push_back(seconds_since(start));
    if (!ok) {
      std::fprintf(stderr, "install failed: %s\n", ok.error().c_str());
      return 1;
    }
    if (fs::file_size(tree / "resources" / "blob.bin") != kPackageBytes - (64u << 10)) {
      std::fprintf(stderr, "install wrote a short file\n");
      return 1;
    }
  }
  std::printf("unpack and swap: median %.3f s of %d\n", median(times), kRuns);
  fs::remove_all(dir);
  return 0;
}

int bench_download(const std::string& url) {
  wexel::fetch::Options options;
  options.accept = "application/octet-stream";
  options.max_bytes = 1ull << 30;
  const long before = peak_rss_kib();
  auto response = wexel::fetch::get(url, options, [](std::size_t, std::optional<std::uint64_t>) {});
  const long after = peak_rss_kib();
  if (!response) {
    std::fprintf(stderr, "download failed: %s\n", response.error().c_str());
    return 1;
  }
  const double size_mib = double(response->body.size()) / (1 << 20);
  const double growth_mib = double(after - before) / 1024;
  std::printf("download: package %.1f MiB, peak resident growth %.1f MiB (%.2f x package)\n", size_mib, growth_mib,
              growth_mib / size_mib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--download") return bench_download(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--write-package") {
    auto package = make_package();
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()), std::streamsize(package.size()));
    return 0;
  }
  return bench_verify_and_install();
}
