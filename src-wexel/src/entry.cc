#include "entry.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace appctx {
namespace {

struct ThreadJob {
  EmbeddedAssets assets;
  ContextBuilder builder;
  std::optional<ApplicationContext> result;
};

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // The kernel keeps at most 15 bytes of a thread name; the full name is in the panic report.
  std::string os_name(kContextThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
  try {
    job->result.emplace(job->builder(std::move(job->assets)));
  } catch (const std::bad_alloc&) {
    // Memory exhaustion ends the process abnormally, with nothing of our own reported.
    std::abort();
  } catch (const std::exception& e) {
    write_stderr("thread '" + std::string(kContextThreadName) + "' panicked: " + e.what() + "\n");
  } catch (...) {
    write_stderr("thread '" + std::string(kContextThreadName) + "' panicked: unknown error\n");
  }
  return nullptr;
}

[[noreturn]] void fail_101(const std::string& line) {
  write_stderr(line + "\n");
  // Nothing has been started that would need stopping, so no clean-up runs.
  _exit(101);
}

}  // namespace

ApplicationContext build_context_on_thread(EmbeddedAssets assets, ContextBuilder builder) {
  ThreadJob job{std::move(assets), builder, std::nullopt};

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kContextThreadStackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fail_101("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)) +
             " (os error " + std::to_string(rc) + ")");
  }
  pthread_join(thread, nullptr);
  if (!job.result) fail_101("the generated Wexel `Context` panicked during creation");
  return std::move(*job.result);
}

}  // namespace appctx
