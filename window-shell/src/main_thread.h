#pragma once
// Hands work to the GTK main loop from any thread.

#include <functional>
#include <future>
#include <type_traits>

namespace wexel::detail {

bool on_main_thread();
void mark_main_thread();

/// Queues `fn` on the main loop, also when called from the main thread (so that it never
/// runs inside the caller's own stack frame).
void post_to_main(std::function<void()> fn);

/// Runs `fn` on the main thread and waits for its result; at once when already there.
template <class F>
auto call_on_main(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace wexel::detail
