#include "wexel/runtime.h"

#include <signal.h>

#include <cstdio>

#include <asio/experimental/append.hpp>
#include <asio/thread_pool.hpp>

namespace wexel {
namespace {

constexpr unsigned kWorkerThreads = 4;
thread_local bool tls_on_worker = false;

}  // namespace

Runtime& Runtime::instance() {
  // Never destroyed: the program ends with _exit while tasks may still be waiting.
  static Runtime* runtime = new Runtime(kWorkerThreads);
  return *runtime;
}

Runtime::Runtime(unsigned threads) : context_(static_cast<int>(threads)), work_(context_.get_executor()) {
  // New threads inherit the creator's signal mask: block SIGPIPE for the workers only.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      tls_on_worker = true;
      context_.run();
    });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool Runtime::on_worker_thread() const { return tls_on_worker; }

asio::any_io_executor detail::blocking_executor() {
  // Never destroyed, like the run time: the process ends without joining it.
  static auto* pool = new asio::thread_pool(2);
  return pool->get_executor();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(context_), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] a task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] a task failed\n");
    }
  });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

struct CancelSignal::State {
  std::mutex mutex;
  bool fired = false;  // guarded by mutex
  // Never expires by itself: `fire` cancels it, which is what ends a wait. Used under mutex only.
  asio::steady_timer timer{Runtime::instance().executor(), asio::steady_timer::time_point::max()};
};

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

CancelSignal::~CancelSignal() {
  std::lock_guard lock(state_->mutex);
  state_->timer.cancel();
}

void CancelSignal::fire() {
  // Its own reference: the cancel below may let a waiting task resume and destroy the signal
  // before this call has let go of the mutex.
  const std::shared_ptr<State> state = state_;
  std::lock_guard lock(state->mutex);
  state->fired = true;
  state->timer.cancel();
}

bool CancelSignal::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

asio::awaitable<void> CancelSignal::wait() {
  // Held for the whole wait: the look at `fired` after a cancel comes when the signal may be gone.
  const std::shared_ptr<State> state = state_;
  // One look at `fired`, under the mutex that `fire` takes, decides between a wait that has
  // already ended and one the cancel will end: `fire` cannot land between the look and the
  // queueing. An ended wait is posted only after the mutex is let go: once posted, the task may
  // resume on another thread and take the initiation (and the signal) with it.
  auto wait = [state](auto handler) {
    const std::shared_ptr<State> own = state;
    std::unique_lock lock(own->mutex);
    if (!own->fired) {
      own->timer.async_wait(std::move(handler));
      return;
    }
    const auto executor = own->timer.get_executor();
    lock.unlock();
    // The handler itself is posted, so it runs on its own executor (the awaiting task's
    // strand); a closure around it would run on any worker thread.
    asio::post(executor, asio::experimental::append(std::move(handler), std::error_code{}));
  };
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(wait, asio::use_awaitable);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    bool fired;
    {
      std::lock_guard lock(state->mutex);
      fired = state->fired;
    }
    if (!fired) throw;
  }
}

}  // namespace wexel
