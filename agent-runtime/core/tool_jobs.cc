#include "tool_jobs.h"

#include <algorithm>
#include <exception>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "blocking_pool.h"
#include "tool_timeout.h"
#include "turn_texts.h"

namespace ostine::agent {
namespace {

using asio::awaitable;
using asio::use_awaitable;

// How long the turn's thread watches a batch before it wakes more workers and sleeps:
// quick calls are back before this, run by the workers already awake, and their results
// then need no wake-up at all.
constexpr auto kWatch = std::chrono::microseconds(50);

// The turn's wait on its tool executions. The timer is only touched on the turn's thread;
// workers reach it through a post into the run time.
struct Waiter {
  explicit Waiter(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  // True while the turn sleeps on the timer: only then does the last finished job post a
  // wake-up.
  std::atomic<bool> parked{false};
};

struct ExecJob {
  enum State { Running, Finished, Abandoned };

  explicit ExecJob(const ToolCall& c) : call(c) {}
  ToolCall call;
  ToolExecOutcome outcome;          // written by the worker before it finishes
  std::atomic<int> state{Running};  // Running -> Finished (worker) or Abandoned (turn)
  std::function<void()> on_finish;  // set before the job is submitted, then only read

  // Worker side: publishes the outcome unless the turn has stopped waiting for it.
  void finish() {
    int expected = Running;
    if (state.compare_exchange_strong(expected, Finished, std::memory_order_acq_rel) && on_finish)
      on_finish();
  }
  // Turn side, at the deadline: true when the job was still running and is now abandoned;
  // false when it finished meanwhile (the execution wins over its deadline).
  bool abandon() {
    int expected = Running;
    return state.compare_exchange_strong(expected, Abandoned, std::memory_order_acq_rel);
  }
};

// One tool execution being awaited by the turn.
struct PendingCall {
  std::shared_ptr<ExecJob> job;
  std::shared_ptr<ToolTimeoutClock> clock;
  std::shared_ptr<ToolTimeoutRegistry> registry;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t timeout_ms = 0;
  Clock::TimePoint started;
  bool settled = false;
};

PendingCall prepare(const ToolJob& job) {
  PendingCall pending;
  pending.job = std::make_shared<ExecJob>(job.call);
  if (job.timeout_ms) {
    pending.timeout_ms = *job.timeout_ms;
    pending.clock = std::make_shared<ToolTimeoutClock>();
    pending.registry = std::make_shared<ToolTimeoutRegistry>();
    pending.registry->insert(job.call.id, pending.clock);
  }
  return pending;
}

// Waits for every pending call. The jobs wake the wait once, when the last job still
// awaited has finished (a job abandoned at its deadline is counted off by the turn
// itself), and only if the turn sleeps by then; a deadline needs no wake-up, it is the
// timer's own expiry; a pause or resume of a clock wakes the wait at once. The states are
// examined before every wait, so a wake-up that lands before the wait starts is never
// lost.
awaitable<std::vector<ToolOutcome>> await_calls(asio::io_context& io, const Clock& clock,
                                                std::shared_ptr<TurnJobs> jobs,
                                                std::shared_ptr<ToolExecutor> executor,
                                                std::vector<PendingCall> pending) {
  std::vector<ToolOutcome> outcomes(pending.size());
  auto waiter = std::make_shared<Waiter>(io);
  auto wake = [executor = io.get_executor(), weak = std::weak_ptr<Waiter>(waiter)] {
    asio::post(executor, [weak] {
      if (auto w = weak.lock()) w->timer.cancel();
    });
  };
  auto awaited = std::make_shared<std::atomic<std::size_t>>(pending.size());
  auto last_finished = [awaited, weak = std::weak_ptr<Waiter>(waiter), wake] {
    if (awaited->fetch_sub(1, std::memory_order_seq_cst) != 1) return;
    auto w = weak.lock();
    if (w && w->parked.exchange(false, std::memory_order_seq_cst)) wake();
  };
  std::vector<BlockingPool::Job> batch;
  batch.reserve(pending.size());
  for (PendingCall& p : pending) {
    p.job->on_finish = last_finished;
    if (p.clock) p.clock->set_waker(wake);
    p.started = clock.now();
    if (p.clock)
      p.deadline = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(std::min<std::uint64_t>(p.timeout_ms, 1ull << 40));
    batch.push_back([job = p.job, executor, registry = p.registry, jobs]() mutable {
      {
        ToolTimeoutRegistryScope scope(registry);
        try {
          job->outcome = executor->execute(job->call);
        } catch (const std::exception& e) {
          job->outcome = ToolExecError{std::string("tool job failed: ") + e.what()};
        } catch (...) {
          job->outcome = ToolExecError{"tool job failed: unknown failure"};
        }
      }
      job->finish();
      // Let go of the roles before the turn learns that this call has returned: once
      // `run_emitting` returns, its caller may drop the executor and expects to hold the
      // last reference (a binding's executor may only be destroyed on its own thread).
      executor.reset();
      registry.reset();
      job.reset();
      jobs->returned();
    });
  }
  const std::size_t submitted = batch.size();
  jobs->started(submitted);
  try {
    BlockingPool::shared().submit(std::move(batch));
  } catch (...) {
    // None of them was queued: the turn must not wait for them at its end.
    for (std::size_t k = 0; k < submitted; ++k) jobs->returned();
    throw;
  }
  bool watched = false;
  for (;;) {
    bool all_settled = true;
    auto earliest = std::chrono::steady_clock::time_point::max();
    const auto real_now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      PendingCall& p = pending[i];
      if (p.settled) continue;
      const bool paused = p.clock && p.clock->pause_count() != 0;
      const bool past_deadline = p.deadline && !paused && real_now >= *p.deadline;
      if (past_deadline && p.job->abandon()) {
        awaited->fetch_sub(1, std::memory_order_seq_cst);
        outcomes[i] = ToolOutcome{tool_timeout_result(p.job->call.name, p.timeout_ms), clock.ms_since(p.started), true};
        p.settled = true;
        continue;
      }
      if (p.job->state.load(std::memory_order_acquire) == ExecJob::Finished) {
        outcomes[i] = ToolOutcome{std::move(p.job->outcome), clock.ms_since(p.started), true};
        p.settled = true;
        continue;
      }
      all_settled = false;
      if (p.deadline && !paused) earliest = std::min(earliest, *p.deadline);
    }
    if (all_settled) break;
    if (!watched) {
      watched = true;
      // Not back quickly: the calls may block, so every one still queued gets a worker.
      if (!watch_until([&] { return awaited->load(std::memory_order_acquire) == 0; },
                       std::chrono::steady_clock::now() + kWatch))
        BlockingPool::shared().wake_for_queued();
      continue;
    }
    waiter->parked.store(true, std::memory_order_seq_cst);
    if (awaited->load(std::memory_order_seq_cst) == 0) {
      waiter->parked.store(false, std::memory_order_relaxed);
      continue;
    }
    waiter->timer.expires_at(earliest);
    std::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    waiter->parked.store(false, std::memory_order_relaxed);
  }
  for (PendingCall& p : pending)
    if (p.clock) p.clock->set_waker(nullptr);
  co_return outcomes;
}

}  // namespace

std::vector<ToolOutcome> execute_calls(RunTime& run_time, const Clock& clock, const std::shared_ptr<TurnJobs>& jobs,
                                       const std::shared_ptr<ToolExecutor>& executor,
                                       std::span<const ToolJob> calls) {
  std::vector<PendingCall> pending;
  pending.reserve(calls.size());
  for (const ToolJob& job : calls) pending.push_back(prepare(job));
  asio::io_context& io = run_time.context();
  std::exception_ptr failure;
  std::vector<ToolOutcome> outcomes;
  io.restart();
  asio::co_spawn(io, await_calls(io, clock, jobs, executor, std::move(pending)),
                 [&](std::exception_ptr error, std::vector<ToolOutcome> ended) {
                   failure = error;
                   outcomes = std::move(ended);
                 });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return outcomes;
}

ToolResult duplicate_tool_result(const ToolCall& call) {
  ToolResult result;
  result.success = false;
  result.error = std::string(texts::kDuplicateError);
  Json data = Json::object();
  data["duplicate"] = true;
  data["message"] = texts::duplicate_call_message(call.name);
  result.data = std::move(data);
  result.needs_followup = true;
  return result;
}

ToolResult tool_timeout_result(const std::string& tool_name, std::uint64_t timeout_ms) {
  ToolResult result;
  result.success = false;
  result.error = std::string(texts::kTimeoutError);
  Json data = Json::object();
  data["timeout"] = true;
  data["timeoutMs"] = timeout_ms;
  data["message"] = texts::tool_timeout_message(tool_name, timeout_ms);
  result.data = std::move(data);
  result.needs_followup = true;
  return result;
}

}  // namespace ostine::agent
