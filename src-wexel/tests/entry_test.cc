/*
 * Checks that build_context_on_thread runs the builder on a separate, named thread with a large
 * stack. It also checks that a builder that throws, or a thread that cannot start, ends the
 * process with status 101 and a fixed message on stderr.
 */
#include "entry.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace appctx {
namespace {

struct SeenOnContextThread {
  std::string name;
  std::size_t stack_size = 0;
  bool main_thread = true;
};
// Global because the builder is passed as a plain function pointer and cannot capture anything.
SeenOnContextThread g_seen;

ApplicationContext observing_builder(EmbeddedAssets assets) {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  g_seen.name = name;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &g_seen.stack_size);
  pthread_attr_destroy(&attr);
  // The thread id equals the process id only on the process's main thread.
  g_seen.main_thread = syscall(SYS_gettid) == getpid();
  return build_context(std::move(assets));
}

ApplicationContext failing_builder(EmbeddedAssets) { throw std::logic_error("boom"); }

TEST(ContextThread, BuildsOnANamedThreadWithAn8MiBStack) {
  ApplicationContext context = build_context_on_thread(EmbeddedAssets::builtin(), &observing_builder);
  EXPECT_FALSE(g_seen.main_thread);
  // The kernel keeps the first 15 bytes of the name.
  EXPECT_EQ(g_seen.name, "generated wexel");
  EXPECT_GE(g_seen.stack_size, kContextThreadStackSize);
  EXPECT_EQ(context.start_page()->size(), 173u);
}

TEST(ContextThreadDeathTest, BuilderFailureEndsWith101AndTheFixedLine) {
  // This style re-executes the test binary for the death test rather than forking the current,
  // threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchored pattern means stderr must hold exactly these two lines and nothing else.
  EXPECT_EXIT(build_context_on_thread(EmbeddedAssets::builtin(), &failing_builder),
              ::testing::ExitedWithCode(101),
              "^thread 'generated wexel context creation' panicked: boom\n"
              "the generated Wexel `Context` panicked during creation\n$");
}

#if !defined(__SANITIZE_ADDRESS__)
// Leaves room for small allocations but not for an 8 MiB thread stack.
void limit_address_space() {
  // The first field of statm is the process's total size in pages. If it cannot be read, pages
  // stays 0 and the limit is just 2 MiB.
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  // For example, 50000 pages × 4096 bytes plus 2 MiB leaves about 2 MiB of headroom, less than the
  // 8 MiB stack the thread asks for.
  rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 2 * 1024 * 1024;
  rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}

TEST(ContextThreadDeathTest, RefusedThreadStartEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit_address_space();
        build_context_on_thread(EmbeddedAssets::builtin(), &build_context);
      },
      ::testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack: [^\n]+\n$");
}
#endif

}  // namespace
}  // namespace appctx
