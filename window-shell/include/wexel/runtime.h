#pragma once
// The desktop program's one asynchronous run time: a multi-threaded Asio `io_context` with
// C++20 coroutines. Every background task, timer, child process and cancel signal of the
// program runs on it. GTK is single-threaded: a task that needs the toolkit awaits `on_main`,
// which runs a function on the GTK main thread and resumes the task with its result.
//
// g++ 12 may destroy a lambda, a braced temporary or the result of a ?: written inside a
// co_await expression twice, and lays a frame out wrongly around a co_await in the condition
// of an if or a loop: build the object, or take the awaited result, in a named local first
// (scripts/check_await_temporaries.py, run by CTest, holds the three programs to this).
//
//   wexel::Runtime::instance().spawn(check_for_updates(app));      // fire and forget
//   auto status = wexel::Runtime::instance().block_on(task());    // from a plain thread
//   auto show_it = [&] { return show(); };                        // inside a task:
//   bool shown = co_await wexel::on_main(std::move(show_it));     // name closures first
//
// See window-shell/README.md for how the run time, the main thread and child processes meet.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace wexel {

namespace detail {
/// Queues `fn` on the GTK main loop (defined with the main-thread helpers).
void post_to_main(std::function<void()> fn);
bool on_main_thread();
}  // namespace detail

class Runtime {
 public:
  /// The process-wide run time; its worker threads start on first use and run until the
  /// process ends. Worker threads have SIGPIPE blocked, so a write into a closed pipe fails
  /// with EPIPE instead of ending the program.
  static Runtime& instance();

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  /// True on one of the run time's worker threads.
  bool on_worker_thread() const;

  /// Starts `task` on the run time and returns at once. An exception that escapes the task is
  /// written to standard error as "[runtime] ..." and goes no further.
  ///
  /// Every task started here or by `block_on` runs on a strand of its own: its steps, the
  /// branches of an `a || b` or `a && b` within it included, never run at once. Those operators
  /// cancel the losing branch from the thread of the one that ended, which without a strand
  /// races with that branch's own completion on another worker (and crashes now and then).
  void spawn(asio::awaitable<void> task);

  /// Starts `task` and blocks the calling thread until it ends; its exception is rethrown.
  /// For plain threads (the main thread, a worker of the program's own); never call it from a
  /// worker of the run time, whose threads the task may need.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future).get();
  }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  explicit Runtime(unsigned threads);
  ~Runtime() = delete;  // lives until the process ends

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

/// Runs `fn` on the GTK main thread and resumes the awaiting task on its own executor with
/// `fn`'s result (or its exception). When the main loop no longer runs, the task never resumes.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_main(F fn) {
  using R = std::invoke_result_t<F>;
  auto executor = co_await asio::this_coro::executor;
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // Named, not written in the awaited call: g++ 12 may destroy a closure built inside a
  // co_await expression twice (here the executor, which on a strand owns the strand's state).
  auto initiate = [&fn, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    detail::post_to_main([shared, fn = std::move(fn), executor]() mutable {
      std::exception_ptr error;
      std::optional<Result> value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(executor, [shared = std::move(shared), error, value = std::move(value)]() mutable {
        (*shared)(error, std::move(value));
      });
    });
  };
  auto outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
          std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

/// Starts something on the GTK main thread that answers later through a callback (a dialog's
/// response, a clipboard owner's reply) and resumes the awaiting task on its own executor with
/// the answer. `start` runs on the main thread and must call its callback once; when the main
/// loop no longer runs, or the callback is never called, the task never resumes.
template <class T>
asio::awaitable<T> on_main_answer(std::function<void(std::function<void(T)>)> start) {
  auto executor = co_await asio::this_coro::executor;
  // Named before the await, as in on_main.
  auto initiate = [&start, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    detail::post_to_main([start = std::move(start), shared, executor]() mutable {
      start([shared, executor](T value) {
        asio::post(executor, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiate),
                                                                                    asio::use_awaitable);
}

namespace detail {
/// The threads for work that blocks (HTTP transfers, installs): the run time's workers never
/// wait on it.
asio::any_io_executor blocking_executor();
}  // namespace detail

/// Runs `fn`, which may block, on the run time's blocking threads and resumes the awaiting task
/// on its own executor with `fn`'s result (or its exception).
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  // Named before the await, as in on_main: built inside the awaited call, g++ 12 destroys the
  // closure (and with it `fn`'s captures) twice.
  auto run = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(detail::blocking_executor(), std::move(run), asio::use_awaitable);
}

/// Waits for `duration` on the run time (a cancelled wait throws, as every Asio operation).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

/// A one-shot signal: `fire` once from any thread; every task awaiting `wait`, before or after
/// the fire, resumes. Combine with a timer or another operation through
/// `asio::experimental::awaitable_operators` to race them ("whichever comes first").
///
/// A task may destroy the signal as soon as its wait has ended: neither the wait nor the fire
/// that ended it touches the signal once the waiting task can resume. Destroying the signal
/// while a task still waits on it ends that wait with `asio::error::operation_aborted`.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void fire();
  bool fired() const;
  /// Resumes once the signal has fired (at once when it already has), on the awaiting task's
  /// own executor whichever thread fired.
  asio::awaitable<void> wait();

 private:
  struct State;
  // Each fire and wait holds the state while it uses it, so the signal itself may go as soon
  // as a waiting task resumes, which can happen before the call that ended the wait returns.
  std::shared_ptr<State> state_;
};

}  // namespace wexel
