#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_inner.h"
#include "wexel/process.h"

namespace wexel {

void restart_process() {
  std::vector<std::string> args;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    std::string arg;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c == 0) {
        args.push_back(std::move(arg));
        arg.clear();
      } else {
        arg.push_back(static_cast<char>(c));
      }
    }
    std::fclose(f);
  }
  if (args.empty()) args.emplace_back("vellmar-agent");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The path at start-up, not /proc/self/exe: after an update swapped the install tree, that
  // link follows the old program to where it was moved.
  const auto& exe = startup_executable();
  execv(exe.empty() ? "/proc/self/exe" : exe.c_str(), argv.data());
  std::fprintf(stderr, "failed to restart: %s\n", std::strerror(errno));
}

}  // namespace wexel
