// The turn engine: one turn is one coroutine on a single-threaded io_context that runs
// on the caller's thread. Role calls are synchronous on that thread, except tool
// executions, which run on a pool of blocking workers and complete back into the
// io_context, so only the turn's thread ever touches turn state.
#include "engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tool_timeout.h"

namespace ostine::agent {

struct CoreLoop::State {
  LoopConfig config;
  std::shared_ptr<LLMProvider> provider;
  std::shared_ptr<ToolExecutor> executor;
  std::shared_ptr<LoopHooks> hooks = std::make_shared<DefaultHooks>();
  std::vector<Json> tools;
  std::vector<LLMMessage> history;
  std::optional<TokenUsage> usage;
  PollControlFn poll_control;
  HistoryObserverFn history_observer;
  ContextObserverFn context_observer;
  std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
};

namespace {

using asio::awaitable;
using asio::use_awaitable;
using TimePoint = Clock::TimePoint;

constexpr std::uint32_t kCompletionRedoBudget = 32;
constexpr std::uint64_t kTickMs = 50;
constexpr std::uint64_t kMinStreamTimerMs = 50;
constexpr std::string_view kApprovalAbortPrefix = "__approval_abort__:";
constexpr std::string_view kSoftCutMark = "__soft_timeout_cut__";
constexpr std::string_view kWrapCutMark = "__wrap_stream_cut__";
constexpr std::string_view kIdleCutPrefix = "__idle_stream_cut__:";
constexpr std::string_view kIdleCutMarker = "was cut off mid-reasoning";
constexpr std::string_view kCancelledReason = "cancelled by host request";

constexpr std::string_view kIdleCutNotice =
    "[system notice] The previous reply was cut off mid-reasoning because it ran on without "
    "issuing a tool call. Do not resume that train of thought and do not re-derive it. Issue "
    "the next concrete tool call now \u2014 write the file, run the command, or check the "
    "result.";
constexpr std::string_view kSoftTimeoutNotice =
    "[system notice] The time budget for this task is exhausted. Do NOT call any more tools. "
    "Summarize what you have done so far and produce the final answer now.";
constexpr std::string_view kSoftTimeoutNoticeKeepTools =
    "[system notice] The time budget for this task is nearly exhausted. Wait for background "
    "jobs (`wait`). Write the required output files now with bash, write_file, or edit_file. "
    "If you already drafted those contents in this chat, write_file them to the named paths. "
    "If those files already exist and look complete, verify them \u2014 do not overwrite with "
    "a truncated copy. Hidden tests score those files, not this chat. Do not keep exploring.";
constexpr std::string_view kReadImagesIntro =
    "Pixels from the files just read. The tool JSON is an ASCII preview; look at these images "
    "for the actual contents.";

constexpr std::string_view kSkipApproval =
    "[not executed: the turn was stopped by an approval abort. Do not claim this call produced "
    "a result.]";
constexpr std::string_view kSkipCancel =
    "[not executed: the turn was cancelled before this call ran. Do not claim this call "
    "produced a result.]";
constexpr std::string_view kSkipInterrupt =
    "[not executed: the user sent a mid-turn message and this call was skipped so the model can "
    "respond to it. Do not claim this call produced a result.]";
constexpr std::string_view kSkipTerminal =
    "[not executed: an earlier tool ended the turn. Do not claim this call produced a result.]";
constexpr std::string_view kSkipToolErrors =
    "[not executed: the turn stopped after too many consecutive tool errors. Do not claim this "
    "call produced a result.]";
constexpr std::string_view kSkipBarrier = "[not executed: an earlier barrier stopped this tool call.]";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

ToolResult failed_result(std::string error) {
  ToolResult result;
  result.success = false;
  result.error = std::move(error);
  result.needs_followup = true;
  return result;
}

// Removes `key` from an object the way the transcript expects: the object's last member
// takes the removed member's place.
std::optional<Json> swap_remove(Json& object, std::string_view key) {
  auto& members = object.get_ref<Json::object_t&>();
  std::size_t index = 0;
  auto at = [&](std::size_t i) -> Json::object_t::value_type& { return *(members.begin() + static_cast<std::ptrdiff_t>(i)); };
  while (index < members.size() && at(index).first != key) ++index;
  if (index == members.size()) return std::nullopt;
  Json removed = std::move(at(index).second);
  const std::size_t last = members.size() - 1;
  Json::object_t rebuilt;
  rebuilt.reserve(last);
  for (std::size_t i = 0; i < last; ++i) {
    auto& source = at(i == index ? last : i);
    rebuilt.emplace_back(source.first, std::move(source.second));
  }
  object = Json(std::move(rebuilt));
  return removed;
}

const std::string* string_member(const std::optional<Json>& data, std::string_view key) {
  if (!data || !data->is_object()) return nullptr;
  auto it = data->find(key);
  if (it == data->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Reads "[+]digits" as a 64-bit unsigned number; anything else gives 0.
std::uint64_t parse_mark_number(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string joined_text(const LLMMessage& message) {
  std::string text;
  for (const ContentPart& part : message.content)
    if (const auto* t = std::get_if<TextPart>(&part)) text += t->text;
  return text;
}

// The process's pool of blocking worker threads. It grows on demand, so that every call
// of a concurrency-safe batch gets a worker of its own, and a worker idle for a while
// ends. The pool outlives turns: creating threads costs far more than a quick tool call.
//
// Waking a sleeping thread is a system call that costs several microseconds, more than a
// quick tool call itself; so a worker that has just finished a job watches the queue for a
// short while before it sleeps, and the next round's calls find it awake.
class BlockingPool {
 public:
  static BlockingPool& shared() {
    // Never destroyed: workers may still be parked in it while the process exits. A
    // forked child has none of the parent's workers (and maybe a lock held by one of
    // them), so it starts a pool of its own.
    static std::mutex guard;
    static BlockingPool* pool = nullptr;
    std::lock_guard lock(guard);
    if (!pool || pool->owner_ != ::getpid()) pool = new BlockingPool;
    return *pool;
  }

  /// Queues the jobs of one batch at once, waking or starting as many workers as needed.
  /// Throws when no worker exists and none can be started; the jobs are then not queued.
  void submit(std::vector<std::function<void()>> jobs) {
    std::unique_lock lock(mutex_);
    const std::size_t count = jobs.size();
    for (auto& job : jobs) queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    const std::size_t spinning = spinning_.load(std::memory_order_acquire);
    if (queue_.size() <= spinning) return;  // watching workers take them
    std::size_t missing = queue_.size() - spinning;
    const std::size_t to_wake = std::min(missing, sleeping_);
    missing -= to_wake;
    // Not enough idle workers: start more. Should that fail, the queued jobs still run
    // on workers that free up.
    for (; missing > 0; --missing) {
      try {
        std::thread(&BlockingPool::work, this).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) {
          // Nobody would ever run them: take them back so that their caller is not left
          // waiting for jobs that never return.
          queue_.erase(queue_.end() - static_cast<std::ptrdiff_t>(count), queue_.end());
          queued_.store(queue_.size(), std::memory_order_release);
          throw;
        }
        break;
      }
    }
    lock.unlock();
    for (std::size_t i = 0; i < to_wake; ++i) ready_.notify_one();
  }

 private:
  static constexpr auto kWatch = std::chrono::microseconds(200);
  static constexpr auto kKeepAlive = std::chrono::seconds(10);

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        // Watch for a while without the lock, then sleep; end after a long idle time.
        lock.unlock();
        spinning_.fetch_add(1, std::memory_order_acq_rel);
        const auto until = std::chrono::steady_clock::now() + kWatch;
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        spinning_.fetch_sub(1, std::memory_order_acq_rel);
        lock.lock();
        if (queue_.empty()) {
          ++sleeping_;
          const bool woken = ready_.wait_for(lock, kKeepAlive, [this] { return !queue_.empty(); });
          --sleeping_;
          if (!woken) {
            --threads_;
            return;
          }
        }
      }
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> spinning_{0};
  std::size_t sleeping_ = 0;
  std::size_t threads_ = 0;
  const pid_t owner_ = ::getpid();
};

// The tool executions a turn has started and that have not returned yet; the turn ends
// only once this is back to zero, also for calls whose result it stopped awaiting.
class TurnJobs {
 public:
  void started(std::size_t count) { running_.fetch_add(count, std::memory_order_relaxed); }
  void returned() {
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex_);
      all_returned_.notify_all();
    }
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    all_returned_.wait(lock, [this] { return running_.load(std::memory_order_acquire) == 0; });
  }

 private:
  std::atomic<std::size_t> running_{0};
  std::mutex mutex_;
  std::condition_variable all_returned_;
};

// Wakes the turn's wait on tool executions; reached from worker threads through a post
// into the io_context, so the timer is only touched on the turn's thread.
struct Waiter {
  explicit Waiter(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
};

struct ExecJob {
  enum State { Running, Finished, Abandoned };

  ToolCall call;
  ToolExecOutcome outcome;                // written by the worker before it finishes
  std::atomic<int> state{Running};        // Running -> Finished (worker) or Abandoned (turn)
  std::function<void()> on_finish;        // set before the job is submitted, then only read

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
  std::size_t index = 0;  // position of the call in the reply
  std::shared_ptr<ExecJob> job;
  std::shared_ptr<ToolTimeoutClock> clock;
  std::shared_ptr<ToolTimeoutRegistry> registry;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t timeout_ms = 0;
  TimePoint started;
  bool settled = false;
};

struct Outcome {
  ToolExecOutcome value;
  std::uint64_t duration_ms = 0;
  bool executed = false;
};

struct Reply {
  std::string text;
  std::string reasoning;
  std::vector<Json> reasoning_details;
  std::vector<ToolCall> tool_calls;

  void clear() {
    text.clear();
    reasoning.clear();
    reasoning_details.clear();
    tool_calls.clear();
  }
};

struct IdleCut {
  std::string trigger;
  std::uint64_t chars = 0;
  std::uint64_t stale_chars = 0;
};

enum class Flow { Continue, EndTurn };
enum class StopKind { Approval, Cancel, Interrupt };

class Turn {
 public:
  Turn(CoreLoop::State& loop, EmitFn& emit, asio::io_context& io, std::shared_ptr<TurnJobs> jobs,
       std::vector<LLMMessage> messages)
      : transcript(std::move(messages)), loop_(loop), cfg_(loop.config), emit_(emit), io_(io),
        jobs_(std::move(jobs)), clock_(*loop.clock) {}

  awaitable<void> run();

  std::vector<LLMMessage> transcript;

 private:
  // ----- small helpers ------------------------------------------------------------
  std::uint64_t ms_since(TimePoint start) const {
    const auto elapsed = clock_.now() - start;
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }

  // Delivery of events and observations is the host's concern: a host callable that
  // throws is treated like one that returned (the poll like one with nothing to say).
  void emit(std::string_view kind, Json data) { deliver(LoopEvent(kind, std::move(data))); }

  void emit_completion(std::uint32_t round, std::string_view finish_reason, std::string_view text,
                       double confidence, const std::vector<ToolCall>& calls,
                       std::string_view status, std::string_view reason) {
    deliver(completion_event(round, finish_reason, text, confidence, calls, ctx_.consecutive_tool_errors,
                             status, reason, ctx_));
  }

  void deliver(LoopEvent event) {
    if (!emit_) return;
    try {
      emit_(std::move(event));
    } catch (...) {
    }
  }

  RoundControl poll(bool drain) {
    if (!loop_.poll_control) return {};
    try {
      return loop_.poll_control(drain);
    } catch (...) {
      return {};
    }
  }

  void observe_history() {
    if (!loop_.history_observer) return;
    try {
      loop_.history_observer(transcript);
    } catch (...) {
    }
  }

  void observe_context() {
    if (!loop_.context_observer) return;
    try {
      loop_.context_observer(ctx_, round_index_);
    } catch (...) {
    }
  }

  Json hook_data(std::string_view hook, std::string_view action) {
    Json data = Json::object();
    data["hook"] = hook;
    data["action"] = action;
    return data;
  }

  void append_text(std::string role, std::string text) {
    transcript.push_back(LLMMessage::text(std::move(role), std::move(text)));
  }

  // The before-completion hook chose narration: its message goes in as the user's, the turn
  // goes on in wrap-up, and the answer counts against the intervention budget.
  void start_narration(std::string message, std::string reason) {
    append_text("user", std::move(message));
    observe_history();
    Json data = hook_data("before_completion", "narrate");
    data["reason"] = std::move(reason);
    data["round"] = round_index_;
    emit("hook_action", std::move(data));
    ++completion_redos_;
    wrap_up_active_ = true;
  }

  void append_partial_reply() {
    if (!is_blank(reply_.text)) append_text("assistant", reply_.text);
  }

  awaitable<void> sleep_ms(std::uint64_t ms) {
    if (clock_.skip_wait(std::chrono::milliseconds(ms))) co_return;
    asio::steady_timer timer(io_, std::chrono::milliseconds(ms));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }

  // ----- round frame (round top, round limit) -------------------------------------
  Flow round_top();
  void soft_timeout_check();
  Flow round_limit();
  void enter_wrap_up_with_notice();
  void emit_soft_timeout();

  // ----- pre-step ---------------------------------------------------------------
  Flow pre_step();
  void settle_request_tools();

  // ----- model attempt ----------------------------------------------------------
  enum class AttemptEnd { RequestFailed, StreamFailed, Ended };
  AttemptEnd run_attempt(LLMError& error);
  bool handle_chunk(LLMStreamChunk& chunk);
  bool stream_timer_expired();
  awaitable<Flow> model_round();
  awaitable<bool> wait_before_retry(std::uint64_t delay_ms);
  Flow cancel_after_reply();
  Flow idle_cut_handling(bool& fall_through);

  // ----- final answer -----------------------------------------------------------
  Flow final_answer();

  // ----- tool round -------------------------------------------------------------
  awaitable<Flow> tool_round();
  std::optional<std::uint64_t> round_tool_timeout() const;
  std::vector<bool> duplicate_flags(const std::vector<ToolCall>& calls);
  awaitable<void> await_calls(std::vector<PendingCall>& pending, std::vector<Outcome>& outcomes);
  PendingCall prepare_call(std::size_t index, const ToolCall& call, std::optional<std::uint64_t> timeout);
  awaitable<std::vector<Outcome>> run_batches(const std::vector<ToolCall>& calls,
                                              const std::vector<bool>& dup,
                                              std::optional<std::uint64_t> timeout);
  void emit_tool_call_start(const ToolCall& call);
  void emit_tool_call_result(const ToolCall& call, const ToolResult& result,
                             std::uint64_t duration_ms, bool drain_report);
  void take_image(const ToolCall& call, ToolResult& result);
  void append_read_images();

  // ----- state ------------------------------------------------------------------
  CoreLoop::State& loop_;
  const LoopConfig& cfg_;
  EmitFn& emit_;
  asio::io_context& io_;
  std::shared_ptr<TurnJobs> jobs_;
  Clock& clock_;

  std::uint32_t round_index_ = 0;
  LoopContext ctx_;
  TimePoint turn_start_;
  TimePoint round_start_;
  std::uint32_t completion_redos_ = 0;
  bool wrap_up_active_ = false;
  std::optional<std::pair<std::string, std::string>> pending_final_status_;
  BudgetUsage budget_usage_;

  // Model attempt.
  std::uint32_t attempt_ = 1;
  StreamOptions request_;
  Reply reply_;
  TimePoint attempt_started_at_;
  TimePoint last_chunk_at_;
  std::uint64_t active_stream_ms_ = 0;
  std::uint64_t streamed_chars_ = 0;
  bool tool_call_seen_ = false;
  bool budget_exceeded_ = false;
  bool stream_cancelled_ = false;
  bool soft_cut_ = false;
  bool wrap_cut_ = false;
  bool loop_idle_cut_ = false;
  std::optional<IdleCut> idle_cut_;
  std::uint32_t idle_cuts_ = 0;
  enum class TimerKind { None, Soft, Wrap } timer_kind_ = TimerKind::None;
  std::uint64_t timer_allowance_ms_ = 0;

  // Wrap-up.
  std::uint32_t wrap_up_tool_rounds_ = 0;
  bool tools_withheld_ = false;

  // Tool rounds.
  std::unordered_set<std::string> dedup_keys_;
  struct ReadImage {
    std::string label, data, media_type;
  };
  std::vector<ReadImage> read_images_;
  std::optional<std::pair<std::string, std::string>> pending_narration_;
};

// ===== A. start and D. order of a round ===========================================

awaitable<void> Turn::run() {
  turn_start_ = clock_.now();
  {
    Json data = Json::object();
    data["model"] = loop_.provider->model();
    data["engine"] = "native";
    emit("stage_start", std::move(data));
  }
  for (;;) {
    if (round_top() == Flow::EndTurn) co_return;
    soft_timeout_check();
    if (round_limit() == Flow::EndTurn) co_return;
    if (pre_step() == Flow::EndTurn) co_return;
    settle_request_tools();
    if (co_await model_round() == Flow::EndTurn) co_return;
  }
}

// ===== B. round top ===============================================================

Flow Turn::round_top() {
  round_start_ = clock_.now();
  observe_context();
  RoundControl control = poll(true);
  for (std::string& steer : control.steers) {
    append_text("user", steer);
    Json data = Json::object();
    data["content"] = std::move(steer);
    data["round"] = round_index_;
    emit("steer", std::move(data));
  }
  if (control.compact_now) {
    compact_tool_history(transcript);
    observe_history();
    Json data = hook_data("compact_now", "compact");
    data["reason"] = "manual compact";
    data["round"] = round_index_;
    emit("hook_action", std::move(data));
  }
  if (control.cancel) {
    emit_completion(round_index_, "cancelled", "", 1.0, {}, "cancelled", kCancelledReason);
    return Flow::EndTurn;
  }
  return Flow::Continue;
}

// ===== soft time-out and wrap-up ==================================================

void Turn::enter_wrap_up_with_notice() {
  wrap_up_active_ = true;
  append_text("user", std::string(cfg_.wrap_up_keeps_tools ? kSoftTimeoutNoticeKeepTools
                                                           : kSoftTimeoutNotice));
}

void Turn::soft_timeout_check() {
  if (wrap_up_active_ || !cfg_.soft_timeout_ms) return;
  if (ms_since(turn_start_) < *cfg_.soft_timeout_ms) return;
  enter_wrap_up_with_notice();
  observe_history();
  emit_soft_timeout();
}

void Turn::emit_soft_timeout() {
  Json data = Json::object();
  data["round"] = round_index_;
  data["elapsedMs"] = ms_since(turn_start_);
  data["softTimeoutMs"] = cfg_.soft_timeout_ms ? Json(*cfg_.soft_timeout_ms) : Json(nullptr);
  emit("soft_timeout", std::move(data));
}

// ===== C. round limit =============================================================

Flow Turn::round_limit() {
  if (round_index_ < cfg_.max_rounds || wrap_up_active_ || pending_final_status_) return Flow::Continue;
  const std::string reason =
      "reached maxRounds=" + std::to_string(cfg_.max_rounds) + " runaway guard";
  {
    Json data = Json::object();
    data["budget"] = "rounds";
    data["rounds"] = cfg_.max_rounds;
    emit("budget_exhausted", std::move(data));
  }
  if (completion_redos_ < kCompletionRedoBudget) {
    CompletionDraft draft{"budget_exhausted", reason, "", round_index_, ctx_.tool_calls_used != 0,
                          ctx_.tool_calls_used, ctx_.tool_successes};
    HookAction action = loop_.hooks->before_completion(draft);
    if (auto* narrate = std::get_if<HookNarrate>(&action)) {
      start_narration(std::move(narrate->message), std::move(narrate->reason));
      pending_final_status_.emplace("budget_exhausted", reason);
      return Flow::Continue;
    }
  }
  emit_completion(round_index_ == 0 ? 0 : round_index_ - 1, "tool_calls", "", 1.0, {},
                  "budget_exhausted", reason);
  return Flow::EndTurn;
}

// ===== pre-step hook ==============================================================

Flow Turn::pre_step() {
  PreStepOutcome outcome = loop_.hooks->pre_step(transcript);
  const std::string* stop_text = nullptr;
  if (const auto* failed = std::get_if<PreStepFailed>(&outcome)) stop_text = &failed->message;
  if (const auto* rejected = std::get_if<PreStepRejected>(&outcome)) stop_text = &rejected->reason;
  if (stop_text) {
    emit_completion(round_index_, "stop", "", 1.0, {}, "failed", *stop_text);
    return Flow::EndTurn;
  }
  auto& decision = std::get<PreStepDecision>(outcome);
  auto text_or_null = [](const std::optional<std::string>& text) -> Json {
    return text ? Json(*text) : Json(nullptr);
  };

  if (decision.rewrite) {
    transcript = std::move(*decision.rewrite);
    Json data = hook_data("pre_step", decision.action);
    data["reason"] = text_or_null(decision.reason);
    data["round"] = round_index_;
    data["pre_tokens"] = decision.pre_tokens ? Json(*decision.pre_tokens) : Json(nullptr);
    data["post_tokens"] = decision.post_tokens ? Json(*decision.post_tokens) : Json(nullptr);
    emit("hook_action", std::move(data));
  }
  for (HookAppend& append : decision.appends) {
    transcript.push_back(std::move(append.message));
    const std::string& action = append.action          ? *append.action
                                : decision.append_action ? *decision.append_action
                                                         : decision.action;
    const std::optional<std::string>& reason = append.reason          ? append.reason
                                               : decision.append_reason ? decision.append_reason
                                                                        : decision.reason;
    Json data = hook_data("pre_step", action);
    data["reason"] = text_or_null(reason);
    data["round"] = round_index_;
    emit("hook_action", std::move(data));
  }
  for (std::uint32_t i = 0; i < decision.appended_count; ++i) {
    Json data = hook_data("pre_step", decision.append_action ? *decision.append_action : "append");
    data["reason"] = text_or_null(decision.append_reason);
    data["round"] = round_index_;
    emit("hook_action", std::move(data));
  }
  for (const DecisionNote& note : decision.notes) {
    Json data = hook_data("pre_step", note.action);
    data["reason"] = note.reason;
    data["value"] = text_or_null(note.value);
    data["probability"] = note.probability ? Json(*note.probability) : Json(nullptr);
    data["round"] = round_index_;
    emit("hook_action", std::move(data));
  }
  request_.tool_choice = std::move(decision.tool_choice);
  if (request_.tool_choice) {
    Json data = hook_data("pre_step", "tool_choice");
    data["value"] = *request_.tool_choice;
    data["honored"] = decision.tool_choice_honored.value_or(true);
    data["round"] = round_index_;
    emit("hook_action", std::move(data));
  }
  return Flow::Continue;
}

void Turn::settle_request_tools() {
  tools_withheld_ = false;
  if (wrap_up_active_) {
    if (!cfg_.wrap_up_keeps_tools)
      tools_withheld_ = true;
    else if (wrap_up_tool_rounds_ >= cfg_.wrap_up_max_tool_rounds)
      tools_withheld_ = loop_.hooks->wrap_up_may_drop_tools();
  }
  if (tools_withheld_)
    request_.tools.clear();
  else
    request_.tools = loop_.tools;
}

// ===== model attempt and streaming ================================================

bool Turn::stream_timer_expired() {
  if (timer_kind_ == TimerKind::None) return false;
  if (ms_since(attempt_started_at_) < timer_allowance_ms_) return false;
  (timer_kind_ == TimerKind::Soft ? soft_cut_ : wrap_cut_) = true;
  return true;
}

// Handles one chunk; answers true when the chunk ends the stream.
bool Turn::handle_chunk(LLMStreamChunk& chunk) {
  const TimePoint now = clock_.now();
  {
    const auto gap_ns = (now - last_chunk_at_).count();
    const std::uint64_t gap = gap_ns <= 0 ? 0 : static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - last_chunk_at_).count());
    last_chunk_at_ = now;
    if (gap <= cfg_.idle_reasoning_gap_ms) active_stream_ms_ = saturating_add(active_stream_ms_, gap);
  }
  const std::uint64_t content_chars = chunk.content_delta ? count_chars(*chunk.content_delta) : 0;
  const std::uint64_t reasoning_chars = chunk.reasoning_delta ? count_chars(*chunk.reasoning_delta) : 0;

  if (chunk.finish_reason) {
    const std::string& reason = *chunk.finish_reason;
    if (reason == kWrapCutMark) {
      wrap_cut_ = true;
      return true;
    }
    if (reason == kSoftCutMark) {
      soft_cut_ = true;
      return true;
    }
    if (reason.starts_with(kIdleCutPrefix)) {
      IdleCut cut;
      std::string_view fields = std::string_view(reason).substr(kIdleCutPrefix.size());
      std::size_t field_index = 0;
      for (;;) {
        const std::size_t colon = fields.find(':');
        const std::string_view field = fields.substr(0, colon);
        if (field_index == 0) cut.trigger = std::string(field);
        if (field_index == 1) cut.chars = parse_mark_number(field);
        if (field_index == 2) cut.stale_chars = parse_mark_number(field);
        if (colon == std::string_view::npos || field_index == 2) break;
        fields.remove_prefix(colon + 1);
        ++field_index;
      }
      idle_cut_ = std::move(cut);
      return true;
    }
  }

  if (chunk.content_delta) {
    reply_.text += *chunk.content_delta;
    Json data = Json::object();
    data["delta"] = std::move(*chunk.content_delta);
    emit("content_delta", std::move(data));
  }
  if (chunk.reasoning_delta) {
    reply_.reasoning += *chunk.reasoning_delta;
    Json data = Json::object();
    data["delta"] = std::move(*chunk.reasoning_delta);
    emit("reasoning_delta", std::move(data));
  }
  if (chunk.reasoning_details) {
    if (chunk.reasoning_details->is_array()) {
      for (Json& detail : chunk.reasoning_details->get_ref<Json::array_t&>())
        reply_.reasoning_details.push_back(std::move(detail));
    } else {
      reply_.reasoning_details.push_back(std::move(*chunk.reasoning_details));
    }
  }
  const bool has_tool_call = chunk.tool_call_delta.has_value();
  if (has_tool_call) {
    reply_.tool_calls.push_back(std::move(*chunk.tool_call_delta));
  }
  if (chunk.usage) {
    const TokenUsage& u = *chunk.usage;
    ctx_.last_prompt_tokens = u.prompt_tokens;
    ctx_.last_prompt_transcript_len = transcript.size();
    ctx_.last_cached_prompt_tokens = u.cached_prompt_tokens;
    ctx_.last_cache_creation_tokens = u.cache_creation_tokens;
    ctx_.accumulated_prompt_tokens = saturating_add(ctx_.accumulated_prompt_tokens, u.prompt_tokens);
    ctx_.accumulated_completion_tokens =
        saturating_add(ctx_.accumulated_completion_tokens, u.completion_tokens);
    loop_.usage = TokenUsage{
        ctx_.accumulated_prompt_tokens, ctx_.accumulated_completion_tokens,
        saturating_add(ctx_.accumulated_prompt_tokens, ctx_.accumulated_completion_tokens),
        u.cached_prompt_tokens, u.cache_creation_tokens};
    observe_context();
    if (cfg_.budget) {
      const BudgetCharge charge =
          consume_budget(budget_usage_, *cfg_.budget, u.total_tokens, u.cached_prompt_tokens, false, false);
      budget_usage_ = charge.usage;
      if (charge.exceeded) {
        Json data = Json::object();
        data["budget"] = "tokens";
        data["used"] = budget_usage_.tokens;
        emit("budget_exhausted", std::move(data));
        emit_completion(round_index_, "stop", reply_.text, 1.0, reply_.tool_calls,
                        "budget_exhausted", "token budget exceeded");
        budget_exceeded_ = true;
        return true;
      }
    }
  }
  if (poll(false).cancel) {
    stream_cancelled_ = true;
    return true;
  }
  if (has_tool_call) {
    tool_call_seen_ = true;
    return false;
  }
  if (tool_call_seen_) return false;

  streamed_chars_ = saturating_add(streamed_chars_, saturating_add(content_chars, reasoning_chars));
  const std::uint64_t stale = saturating_add(ctx_.reasoning_since_progress, streamed_chars_);
  const char* trigger = nullptr;
  if (cfg_.idle_stream_timeout_ms && active_stream_ms_ >= *cfg_.idle_stream_timeout_ms) {
    trigger = "active_ms";
    ctx_.reasoning_since_progress = stale;
  } else if (cfg_.idle_stream_max_chars && streamed_chars_ >= *cfg_.idle_stream_max_chars) {
    trigger = "chars";
    ctx_.reasoning_since_progress = stale;
  } else if (cfg_.reasoning_without_progress_chars && stale >= *cfg_.reasoning_without_progress_chars) {
    trigger = "no_progress";
    ctx_.reasoning_since_progress = 0;
  }
  if (!trigger) return false;
  idle_cut_ = IdleCut{trigger, streamed_chars_, stale};
  loop_idle_cut_ = true;
  return true;
}

// One request attempt up to the classified end of its stream. The stream's items are
// pulled synchronously on the turn's thread: a pulled item is always ready before any
// tick could elapse, so the timers take effect at the re-arm points (the stream's
// opening and after each chunk) and the host is polled after each chunk.
Turn::AttemptEnd Turn::run_attempt(LLMError& error) {
  reply_.clear();
  budget_exceeded_ = stream_cancelled_ = soft_cut_ = wrap_cut_ = false;
  idle_cut_.reset();
  attempt_started_at_ = clock_.now();
  {
    Json data = Json::object();
    data["round"] = round_index_;
    data["attempt"] = attempt_;
    emit("llm_request", std::move(data));
  }
  observe_history();
  StreamStart start = loop_.provider->stream_with_options(transcript, request_);
  if (auto* failure = std::get_if<LLMError>(&start)) {
    error = std::move(*failure);
    return AttemptEnd::RequestFailed;
  }
  std::unique_ptr<LLMStream> stream = std::move(std::get<std::unique_ptr<LLMStream>>(start));

  tool_call_seen_ = false;
  loop_idle_cut_ = false;
  active_stream_ms_ = 0;
  streamed_chars_ = 0;
  last_chunk_at_ = attempt_started_at_;
  timer_kind_ = TimerKind::None;
  if (wrap_up_active_) {
    if (cfg_.wrap_up_tool_timeout_ms) {
      timer_kind_ = TimerKind::Wrap;
      timer_allowance_ms_ = std::max(*cfg_.wrap_up_tool_timeout_ms, kMinStreamTimerMs);
    }
  } else if (cfg_.soft_timeout_ms) {
    timer_kind_ = TimerKind::Soft;
    const std::uint64_t elapsed = ms_since(turn_start_);
    const std::uint64_t left = elapsed >= *cfg_.soft_timeout_ms ? 0 : *cfg_.soft_timeout_ms - elapsed;
    timer_allowance_ms_ = std::max(left, kMinStreamTimerMs);
  }

  if (stream && !stream_timer_expired()) {
    for (;;) {
      StreamItem item = stream->next();
      if (std::holds_alternative<StreamEnd>(item)) break;
      if (auto* failure = std::get_if<LLMError>(&item)) {
        error = std::move(*failure);
        return AttemptEnd::StreamFailed;
      }
      if (handle_chunk(std::get<LLMStreamChunk>(item))) break;
      if (stream_timer_expired()) break;
    }
  }

  Json data = Json::object();
  data["round"] = round_index_;
  data["attempt"] = attempt_;
  data["durationMs"] = ms_since(attempt_started_at_);
  data["promptTokens"] = ctx_.last_prompt_tokens;
  data["cachedPromptTokens"] = ctx_.last_cached_prompt_tokens;
  data["cancelled"] = stream_cancelled_;
  emit("llm_response", std::move(data));
  if (!loop_idle_cut_ && reply_.tool_calls.empty())
    ctx_.reasoning_since_progress = saturating_add(ctx_.reasoning_since_progress, streamed_chars_);
  return AttemptEnd::Ended;
}

awaitable<bool> Turn::wait_before_retry(std::uint64_t delay_ms) {
  const TimePoint deadline =
      clock_.now() + std::chrono::milliseconds(std::min<std::uint64_t>(delay_ms, 1ull << 40));
  for (;;) {
    if (poll(false).cancel) co_return false;
    const TimePoint now = clock_.now();
    if (now >= deadline) co_return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    co_await sleep_ms(std::min<std::uint64_t>(static_cast<std::uint64_t>(left), kTickMs));
  }
}

Flow Turn::cancel_after_reply() {
  if (!is_blank(reply_.text) && reply_.tool_calls.empty()) append_text("assistant", reply_.text);
  observe_history();
  emit_completion(round_index_, "cancelled", reply_.text, 1.0, reply_.tool_calls, "cancelled",
                  kCancelledReason);
  return Flow::EndTurn;
}

Flow Turn::idle_cut_handling(bool& fall_through) {
  const bool has_notice = std::any_of(transcript.begin(), transcript.end(), [](const LLMMessage& m) {
    return joined_text(m).find(kIdleCutMarker) != std::string::npos;
  });
  if (!has_notice) append_text("user", std::string(kIdleCutNotice));
  {
    Json data = hook_data("stream", "idle_stream_cut");
    data["trigger"] = idle_cut_->trigger;
    data["chars"] = idle_cut_->chars;
    data["staleChars"] = idle_cut_->stale_chars;
    data["round"] = round_index_;
    emit("hook_action", std::move(data));
  }
  const bool was_wrap_up = wrap_up_active_;
  ++idle_cuts_;
  if (idle_cuts_ >= 2 && !wrap_up_active_) {
    enter_wrap_up_with_notice();
    emit_soft_timeout();
  }
  if (was_wrap_up) ++wrap_up_tool_rounds_;
  fall_through =
      (wrap_up_active_ &&
       (!cfg_.wrap_up_keeps_tools ||
        (wrap_up_tool_rounds_ >= cfg_.wrap_up_max_tool_rounds && loop_.hooks->wrap_up_may_drop_tools()))) ||
      (idle_cuts_ == 1 && is_blank(reply_.text));
  if (fall_through) {
    observe_history();
    return Flow::Continue;
  }
  append_partial_reply();
  observe_history();
  ++round_index_;
  return Flow::Continue;
}

awaitable<Flow> Turn::model_round() {
  attempt_ = 1;
  for (;;) {
    LLMError error;
    const AttemptEnd end = run_attempt(error);
    if (end == AttemptEnd::Ended) break;

    const std::string kind_text(llm_error_kind_text(error.kind));
    {
      Json data = Json::object();
      data["round"] = round_index_;
      data["attempt"] = attempt_;
      data["durationMs"] = ms_since(attempt_started_at_);
      data["error"] = error.message;
      data["errorKind"] = kind_text;
      emit("llm_response", std::move(data));
    }
    RequestErrorDecision decision = loop_.hooks->on_request_error(error, transcript, round_index_);
    if (auto* retry = std::get_if<RetryRequest>(&decision)) {
      const bool compacted = retry->rewrite.has_value();
      if (compacted) {
        transcript = std::move(*retry->rewrite);
        observe_history();
      }
      Json data = hook_data("on_request_error", "retry");
      data["reason"] = retry->reason.empty() ? error.message : retry->reason;
      data["delayMs"] = retry->delay_ms;
      data["compacted"] = compacted;
      data["round"] = round_index_;
      emit("hook_action", std::move(data));
      if (!reply_.text.empty() || !reply_.reasoning.empty()) {
        Json restart = Json::object();
        restart["reason"] = "retry";
        restart["round"] = round_index_;
        restart["attempt"] = attempt_;
        emit("stream_restart", std::move(restart));
      }
      if (!co_await wait_before_retry(retry->delay_ms)) {
        stream_cancelled_ = true;
        co_return cancel_after_reply();
      }
      ++attempt_;
      continue;
    }
    const std::string& hook_reason = std::get<GiveUp>(decision).reason;
    const std::string give_up = hook_reason.empty() ? "llm stream error: " + error.message : hook_reason;
    Json data = Json::object();
    data["message"] = error.message;
    data["round"] = round_index_;
    data["phase"] = "llm_stream";
    data["kind"] = kind_text;
    data["provider"] = error.provider ? Json(*error.provider) : Json(nullptr);
    data["statusCode"] = error.status_code ? Json(*error.status_code) : Json(nullptr);
    data["retryAfterMs"] = error.retry_after_ms ? Json(*error.retry_after_ms) : Json(nullptr);
    data["proxy"] = error.proxy ? Json(*error.proxy) : Json(nullptr);
    data["attempts"] = attempt_;
    emit("error", std::move(data));
    if (!is_blank(reply_.text) && reply_.tool_calls.empty()) append_text("assistant", reply_.text);
    observe_history();
    emit_completion(round_index_, "stop", reply_.text, 0.9, reply_.tool_calls, "failed", give_up);
    co_return Flow::EndTurn;
  }

  // Dispatch after the stream.
  if (soft_cut_) {
    append_partial_reply();
    if (!wrap_up_active_) {
      enter_wrap_up_with_notice();
      emit_soft_timeout();
    }
    observe_history();
    ++round_index_;
    co_return Flow::Continue;
  }
  if (wrap_cut_ && reply_.tool_calls.empty() && !tools_withheld_) {
    append_partial_reply();
    observe_history();
    ++wrap_up_tool_rounds_;
    ++round_index_;
    co_return Flow::Continue;
  }
  if (idle_cut_) {
    bool fall_through = false;
    idle_cut_handling(fall_through);
    if (!fall_through) co_return Flow::Continue;
  }
  if (budget_exceeded_) {
    if (!is_blank(reply_.text) && reply_.tool_calls.empty()) append_text("assistant", reply_.text);
    observe_history();
    co_return Flow::EndTurn;
  }
  if (stream_cancelled_ || poll(false).cancel) co_return cancel_after_reply();
  if (tools_withheld_) reply_.tool_calls.clear();
  if (!reply_.tool_calls.empty()) co_return co_await tool_round();
  co_return final_answer();
}

// ===== final answer and completion interventions ==================================

Flow Turn::final_answer() {
  const std::string& text = reply_.text;
  const bool has_text = !is_blank(text);
  std::string status = has_text ? "completed" : "failed";
  std::string reason = has_text ? "assistant produced final response with no pending tools"
                                : "no tool calls and no final response";
  double confidence = has_text ? 0.85 : 0.75;
  if (pending_final_status_) {
    status = pending_final_status_->first;
    reason = pending_final_status_->second;
    confidence = 1.0;
  }
  const bool skip_hook = wrap_up_active_ && has_text && (!cfg_.wrap_up_keeps_tools || tools_withheld_);
  bool accept = skip_hook;
  if (completion_redos_ >= kCompletionRedoBudget) {
    Json data = hook_data("before_completion", "budget_exhausted");
    data["reason"] = "completion redo budget (" + std::to_string(kCompletionRedoBudget) +
                     ") exhausted; accepting draft";
    data["round"] = round_index_;
    emit("hook_action", std::move(data));
    accept = true;
  }
  if (!accept) {
    CompletionDraft draft{status, reason, text, round_index_, false, ctx_.tool_calls_used,
                          ctx_.tool_successes};
    HookAction action = loop_.hooks->before_completion(draft);
    if (auto* retry = std::get_if<HookRetry>(&action)) {
      ++completion_redos_;
      if (has_text) append_text("assistant", text);
      append_text("user", std::move(retry->message));
      const std::string retry_reason = retry->reason.empty() ? "before_completion retry" : retry->reason;
      Json data = hook_data("before_completion", "retry");
      data["reason"] = retry_reason;
      data["round"] = round_index_;
      emit("hook_action", std::move(data));
      Json stage = Json::object();
      stage["round"] = round_index_;
      stage["disciplineRetry"] = true;
      stage["reason"] = retry_reason;
      stage["elapsedMs"] = ms_since(round_start_);
      emit("stage_complete", std::move(stage));
      return Flow::Continue;
    }
    if (auto* narrate = std::get_if<HookNarrate>(&action)) {
      start_narration(std::move(narrate->message), std::move(narrate->reason));
      return Flow::Continue;
    }
  }
  if (has_text) {
    LLMMessage message = LLMMessage::text("assistant", text);
    if (!reply_.reasoning.empty()) message.reasoning = reply_.reasoning;
    if (!reply_.reasoning_details.empty()) message.reasoning_details = Json(reply_.reasoning_details);
    transcript.push_back(std::move(message));
  }
  observe_history();
  emit_completion(round_index_, "stop", text, confidence, {}, status, reason);
  return Flow::EndTurn;
}

// ===== tool round: scheduling and execution =======================================

std::optional<std::uint64_t> Turn::round_tool_timeout() const {
  std::optional<std::uint64_t> timeout = cfg_.tool_timeout_ms;
  if (wrap_up_active_ && cfg_.wrap_up_tool_timeout_ms)
    timeout = timeout ? std::min(*timeout, *cfg_.wrap_up_tool_timeout_ms) : *cfg_.wrap_up_tool_timeout_ms;
  if (cfg_.wrap_up_hard_cap_ms) {
    const std::uint64_t elapsed = ms_since(turn_start_);
    const std::uint64_t left =
        elapsed >= *cfg_.wrap_up_hard_cap_ms ? 1 : std::max<std::uint64_t>(*cfg_.wrap_up_hard_cap_ms - elapsed, 1);
    timeout = timeout ? std::min(*timeout, left) : left;
  }
  return timeout;
}

std::vector<bool> Turn::duplicate_flags(const std::vector<ToolCall>& calls) {
  std::vector<bool> flags(calls.size(), false);
  if (!cfg_.tool_dedup) return flags;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (loop_.executor->dedup_exempt(calls[i])) continue;
    std::string key = calls[i].name;
    key += ':';
    append_json(key, canonicalize_json(calls[i].arguments), JsonStyle::Compact);
    flags[i] = !dedup_keys_.insert(std::move(key)).second;
  }
  return flags;
}

void Turn::emit_tool_call_start(const ToolCall& call) {
  Json data = Json::object();
  data["id"] = call.id;
  data["name"] = call.name;
  data["round"] = round_index_;
  data["arguments"] = call.arguments;
  emit("tool_call_start", std::move(data));
}

PendingCall Turn::prepare_call(std::size_t index, const ToolCall& call,
                               std::optional<std::uint64_t> timeout) {
  PendingCall pending;
  pending.index = index;
  pending.job = std::make_shared<ExecJob>();
  pending.job->call = call;
  if (timeout && call.name != "ask_user") {
    pending.timeout_ms = *timeout;
    pending.clock = std::make_shared<ToolTimeoutClock>();
    pending.registry = std::make_shared<ToolTimeoutRegistry>();
    pending.registry->insert(call.id, pending.clock);
  }
  return pending;
}

// Waits for every pending call: each ends with its execution's outcome or, past its
// deadline while its clock is not paused, with the time-out result. An execution that
// has finished wins over its deadline.
awaitable<void> Turn::await_calls(std::vector<PendingCall>& pending, std::vector<Outcome>& outcomes) {
  auto waiter = std::make_shared<Waiter>(io_);
  // Wake-ups come from worker threads; they post into the io_context so that the timer is
  // touched on the turn's thread only. The jobs wake the wait once, when the last job
  // still awaited has finished (a job abandoned at its deadline is counted off by the
  // turn itself); a deadline needs no wake-up, it is the timer's own expiry; a pause or
  // resume of a clock wakes the wait at once. The states are examined before every wait,
  // so a wake-up that lands before the wait starts is never lost.
  auto wake = [executor = io_.get_executor(), weak = std::weak_ptr<Waiter>(waiter)] {
    asio::post(executor, [weak] {
      if (auto w = weak.lock()) w->timer.cancel();
    });
  };
  auto awaited = std::make_shared<std::atomic<std::size_t>>(pending.size());
  std::vector<std::function<void()>> batch;
  batch.reserve(pending.size());
  for (PendingCall& p : pending) {
    p.job->on_finish = [awaited, wake] {
      if (awaited->fetch_sub(1, std::memory_order_acq_rel) == 1) wake();
    };
    if (p.clock) p.clock->set_waker(wake);
    p.started = clock_.now();
    if (p.clock)
      p.deadline = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(std::min<std::uint64_t>(p.timeout_ms, 1ull << 40));
    batch.push_back([job = p.job, executor = loop_.executor, registry = p.registry, jobs = jobs_]() mutable {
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
  jobs_->started(submitted);
  try {
    BlockingPool::shared().submit(std::move(batch));
  } catch (...) {
    // None of them was queued: the turn must not wait for them at its end.
    for (std::size_t k = 0; k < submitted; ++k) jobs_->returned();
    throw;
  }
  for (;;) {
    bool all_settled = true;
    auto earliest = std::chrono::steady_clock::time_point::max();
    const auto real_now = std::chrono::steady_clock::now();
    for (PendingCall& p : pending) {
      if (p.settled) continue;
      const bool paused = p.clock && p.clock->pause_count() != 0;
      const bool past_deadline = p.deadline && !paused && real_now >= *p.deadline;
      if (past_deadline && p.job->abandon()) {
        awaited->fetch_sub(1, std::memory_order_acq_rel);
        outcomes[p.index] = Outcome{tool_timeout_result(p.job->call.name, p.timeout_ms), ms_since(p.started), true};
        p.settled = true;
        continue;
      }
      if (p.job->state.load(std::memory_order_acquire) == ExecJob::Finished) {
        outcomes[p.index] = Outcome{std::move(p.job->outcome), ms_since(p.started), true};
        p.settled = true;
        continue;
      }
      all_settled = false;
      if (p.deadline && !paused) earliest = std::min(earliest, *p.deadline);
    }
    if (all_settled) break;
    waiter->timer.expires_at(earliest);
    std::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  for (PendingCall& p : pending)
    if (p.clock) p.clock->set_waker(nullptr);
}

awaitable<std::vector<Outcome>> Turn::run_batches(const std::vector<ToolCall>& calls,
                                                  const std::vector<bool>& dup,
                                                  std::optional<std::uint64_t> timeout) {
  std::vector<Outcome> outcomes(calls.size());
  std::size_t i = 0;
  while (i < calls.size()) {
    std::size_t end = i + 1;
    if (loop_.executor->concurrency_safe(calls[i]))
      while (end < calls.size() && loop_.executor->concurrency_safe(calls[end])) ++end;
    for (std::size_t k = i; k < end; ++k) emit_tool_call_start(calls[k]);
    std::vector<PendingCall> pending;
    for (std::size_t k = i; k < end; ++k) {
      if (dup[k])
        outcomes[k] = Outcome{duplicate_tool_result(calls[k]), 0, true};
      else
        pending.push_back(prepare_call(k, calls[k], timeout));
    }
    if (!pending.empty()) co_await await_calls(pending, outcomes);
    bool barrier = false;
    for (std::size_t k = i; k < end; ++k) {
      if (const auto* result = std::get_if<ToolResult>(&outcomes[k].value)) {
        if (result->terminal) barrier = true;
      } else if (std::get<ToolExecError>(outcomes[k].value).text.starts_with(kApprovalAbortPrefix)) {
        barrier = true;
      }
    }
    const RoundControl control = poll(false);
    i = end;
    if (barrier || control.cancel || control.interrupt) break;
  }
  for (; i < calls.size(); ++i)
    outcomes[i] = Outcome{failed_result(std::string(kSkipBarrier)), 0, false};
  co_return outcomes;
}

// ===== tool round: results and stop conditions ====================================

void Turn::take_image(const ToolCall& call, ToolResult& result) {
  if (!result.data || !result.data->is_object()) return;
  const std::string* path = string_member(result.data, "path");
  std::string label = path ? *path : call.name;
  std::optional<Json> image = swap_remove(*result.data, "_image");
  if (!image || !image->is_object()) return;
  auto b64 = image->find("b64");
  if (b64 == image->end() || !b64->is_string() || b64->get_ref<const std::string&>().empty()) return;
  auto media = image->find("media_type");
  std::string media_type = media != image->end() && media->is_string() ? media->get<std::string>() : "image/png";
  (*result.data)["pixels"] = "attached";
  read_images_.push_back({std::move(label), b64->get<std::string>(), std::move(media_type)});
}

void Turn::append_read_images() {
  if (read_images_.empty()) return;
  LLMMessage message;
  message.role = "user";
  message.content.emplace_back(TextPart{std::string(kReadImagesIntro)});
  for (std::size_t i = 0; i < read_images_.size() && i < 4; ++i) {
    ReadImage& image = read_images_[i];
    message.content.emplace_back(TextPart{image.label.empty() ? std::string("\n") : "\n" + image.label + ":"});
    message.content.emplace_back(ImagePart{std::move(image.data), std::move(image.media_type)});
  }
  transcript.push_back(std::move(message));
}

void Turn::emit_tool_call_result(const ToolCall& call, const ToolResult& result,
                                 std::uint64_t duration_ms, bool drain_report) {
  std::string content = result.result_content();
  Json data = Json::object();
  data["id"] = call.id;
  data["name"] = call.name;
  data["success"] = result.success;
  data["durationMs"] = duration_ms;
  if (drain_report) {
    data["resultPreview"] = std::move(content);
  } else {
    data["resultPreview"] = preview_text(content, 300);
    if (cfg_.persist_tool_results) data["result"] = std::move(content);
  }
  if (result.error) data["error"] = *result.error;
  if (result.data && result.data->is_object()) {
    auto sandbox = result.data->find("_sandbox");
    if (sandbox != result.data->end() && sandbox->is_object()) data["sandbox"] = *sandbox;
    auto approval = result.data->find("_approval");
    if (approval != result.data->end() && approval->is_object()) data["approval"] = *approval;
  }
  emit("tool_call_result", std::move(data));
}

awaitable<Flow> Turn::tool_round() {
  // The assistant message of the reply.
  {
    LLMMessage message = LLMMessage::text("assistant", reply_.text);
    message.tool_calls = reply_.tool_calls;
    if (!reply_.reasoning.empty()) message.reasoning = reply_.reasoning;
    if (!reply_.reasoning_details.empty()) message.reasoning_details = Json(reply_.reasoning_details);
    transcript.push_back(std::move(message));
  }
  read_images_.clear();
  pending_narration_.reset();
  const std::vector<ToolCall>& calls = reply_.tool_calls;
  const std::vector<bool> dup = duplicate_flags(calls);
  const std::optional<std::uint64_t> timeout = round_tool_timeout();

  bool batch_mode = false;
  if (cfg_.parallel_tools)
    for (const ToolCall& call : calls)
      if (loop_.executor->concurrency_safe(call)) {
        batch_mode = true;
        break;
      }
  std::vector<Outcome> outcomes;
  if (batch_mode) outcomes = co_await run_batches(calls, dup, timeout);

  auto entry_result = [&](std::size_t j) {
    Outcome& entry = outcomes[j];
    if (auto* error = std::get_if<ToolExecError>(&entry.value)) return failed_result(std::move(error->text));
    return std::move(std::get<ToolResult>(entry.value));
  };

  // Settles the calls after `current` once the turn stops at an approval abort, a
  // cancel or an interrupt.
  auto drain_skipped = [&](std::size_t current, StopKind stop) {
    const std::string_view skip = stop == StopKind::Approval ? kSkipApproval
                                  : stop == StopKind::Cancel ? kSkipCancel
                                                             : kSkipInterrupt;
    const std::string_view short_reason = stop == StopKind::Approval ? "approval aborted"
                                          : stop == StopKind::Cancel ? "cancelled"
                                                                     : "interrupted by steer";
    for (std::size_t j = current + 1; j < calls.size(); ++j) {
      ToolResult result = batch_mode ? entry_result(j) : failed_result(std::string(skip));
      transcript.push_back(LLMMessage::tool(calls[j], result));
      Json data = Json::object();
      data["id"] = calls[j].id;
      data["name"] = calls[j].name;
      data["error"] = result.error ? *result.error : std::string(short_reason);
      emit("tool_error", std::move(data));
    }
  };

  // Settles the calls after `current` once a terminal result (or a narrated tool-error
  // stop) ends the processing of the round.
  auto drain_after_terminal = [&](std::size_t current, std::string_view skip_text,
                                  std::string_view event_text) {
    for (std::size_t j = current + 1; j < calls.size(); ++j) {
      if (batch_mode && outcomes[j].executed) {
        ToolResult result = entry_result(j);
        const std::uint64_t duration =
            std::holds_alternative<ToolExecError>(outcomes[j].value) ? 0 : outcomes[j].duration_ms;
        result = loop_.hooks->post_tool_result(calls[j], std::move(result));
        ++ctx_.tool_calls_used;
        if (result.success)
          ++ctx_.tool_successes;
        else
          ++ctx_.consecutive_tool_errors;
        transcript.push_back(LLMMessage::tool(calls[j], result));
        emit_tool_call_result(calls[j], result, duration, true);
        continue;
      }
      ToolResult result = batch_mode ? entry_result(j) : failed_result(std::string(skip_text));
      transcript.push_back(LLMMessage::tool(calls[j], result));
      Json data = Json::object();
      data["id"] = calls[j].id;
      data["name"] = calls[j].name;
      data["error"] = event_text;
      emit("tool_error", std::move(data));
    }
  };

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    bool approval = false;
    Outcome outcome;
    TimePoint call_start;
    if (batch_mode) {
      call_start = clock_.now();
      outcome = std::move(outcomes[i]);
    } else {
      emit_tool_call_start(call);
      call_start = clock_.now();
      if (dup[i]) {
        outcome = Outcome{duplicate_tool_result(call), 0, true};
      } else {
        std::vector<PendingCall> pending;
        pending.push_back(prepare_call(0, call, timeout));
        std::vector<Outcome> single(1);
        co_await await_calls(pending, single);
        outcome = std::move(single[0]);
      }
    }
    ToolResult result;
    std::uint64_t duration = outcome.duration_ms;
    if (auto* error = std::get_if<ToolExecError>(&outcome.value)) {
      std::string text = std::move(error->text);
      if (text.starts_with(kApprovalAbortPrefix)) {
        approval = true;
        text.erase(0, kApprovalAbortPrefix.size());
      }
      Json data = Json::object();
      data["id"] = call.id;
      data["name"] = call.name;
      data["error"] = text;
      emit("tool_error", std::move(data));
      result = failed_result(std::move(text));
      duration = ms_since(call_start);
    } else {
      result = std::move(std::get<ToolResult>(outcome.value));
    }

    if (result.success) {
      ++ctx_.tool_successes;
      ctx_.consecutive_tool_errors = 0;
    } else {
      ++ctx_.consecutive_tool_errors;
    }
    observe_context();
    take_image(call, result);
    result = loop_.hooks->post_tool_result(call, std::move(result));
    bool progress = result.success;
    if (result.data && result.data->is_object()) {
      if (std::optional<Json> marker = swap_remove(*result.data, "_nativeMadeProgress"))
        progress = marker->is_boolean() ? marker->get<bool>() : result.success;
    }
    if (progress) ctx_.reasoning_since_progress = 0;
    ++ctx_.tool_calls_used;
    emit_tool_call_result(call, result, duration, false);
    transcript.push_back(LLMMessage::tool(call, result));

    if (result.terminal) {
      const std::string* terminal_status = string_member(result.data, "terminal_status");
      const std::string status = terminal_status ? *terminal_status : "completed";
      drain_after_terminal(i, kSkipTerminal, "terminal tool ended turn");
      observe_history();
      emit_completion(round_index_, "tool_calls", reply_.text, 1.0, calls, status,
                      "terminal tool ended turn");
      co_return Flow::EndTurn;
    }
    const RoundControl control = poll(false);
    if (approval) {
      drain_skipped(i, StopKind::Approval);
      observe_history();
      const std::string reason =
          "approval aborted: " + (result.error ? *result.error : std::string("approval aborted"));
      emit_completion(round_index_, "tool_calls", reply_.text, 1.0, calls, "failed", reason);
      co_return Flow::EndTurn;
    }
    if (control.cancel) {
      drain_skipped(i, StopKind::Cancel);
      observe_history();
      emit_completion(round_index_, "tool_calls", reply_.text, 1.0, calls, "cancelled", kCancelledReason);
      co_return Flow::EndTurn;
    }
    if (control.interrupt) {
      drain_skipped(i, StopKind::Interrupt);
      ctx_.consecutive_tool_errors = 0;
      break;
    }
    if (ctx_.consecutive_tool_errors >= cfg_.max_tool_errors) {
      if (!wrap_up_active_ && is_blank(reply_.text) && completion_redos_ < kCompletionRedoBudget) {
        CompletionDraft draft{"failed", "terminal with no natural-language content", reply_.text,
                              round_index_, true, ctx_.tool_calls_used, ctx_.tool_successes};
        HookAction action = loop_.hooks->before_completion(draft);
        if (auto* narrate = std::get_if<HookNarrate>(&action)) {
          drain_after_terminal(i, kSkipToolErrors, kSkipToolErrors);
          pending_narration_.emplace(std::move(narrate->message), std::move(narrate->reason));
          break;
        }
      }
      emit_completion(round_index_, "tool_calls", reply_.text, 0.9, calls, "failed",
                      "too many consecutive tool errors");
      co_return Flow::EndTurn;
    }
  }

  // End of a round that did not end the turn.
  if (pending_narration_) {
    start_narration(std::move(pending_narration_->first), std::move(pending_narration_->second));
    ctx_.consecutive_tool_errors = 0;
    pending_narration_.reset();
  }
  append_read_images();
  observe_history();
  {
    Json data = Json::object();
    data["round"] = round_index_;
    data["toolCallCount"] = static_cast<std::uint64_t>(calls.size());
    data["consecutiveToolErrors"] = ctx_.consecutive_tool_errors;
    data["promptTokens"] = ctx_.last_prompt_tokens;
    data["cachedPromptTokens"] = ctx_.last_cached_prompt_tokens;
    data["cacheCreationTokens"] = ctx_.last_cache_creation_tokens;
    data["elapsedMs"] = ms_since(round_start_);
    emit("stage_complete", std::move(data));
  }
  emit_completion(round_index_, "tool_calls", reply_.text, 0.7, calls, "executing",
                  "tool observations were produced; continue");
  if (wrap_up_active_) ++wrap_up_tool_rounds_;
  ++round_index_;
  co_return Flow::Continue;
}

}  // namespace

// ===== CoreLoop ===================================================================

CoreLoop::CoreLoop(LoopConfig config, std::shared_ptr<LLMProvider> provider,
                   std::shared_ptr<ToolExecutor> executor)
    : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->provider = std::move(provider);
  state_->executor = std::move(executor);
}

CoreLoop::~CoreLoop() = default;
CoreLoop::CoreLoop(CoreLoop&&) noexcept = default;
CoreLoop& CoreLoop::operator=(CoreLoop&&) noexcept = default;

CoreLoop CoreLoop::with_tools(std::vector<Json> tools) && {
  state_->tools = std::move(tools);
  return std::move(*this);
}
CoreLoop CoreLoop::with_hooks(std::shared_ptr<LoopHooks> hooks) && {
  state_->hooks = hooks ? std::move(hooks) : std::make_shared<DefaultHooks>();
  return std::move(*this);
}
CoreLoop CoreLoop::with_poll_control(PollControlFn poll) && {
  state_->poll_control = std::move(poll);
  return std::move(*this);
}
CoreLoop CoreLoop::with_history_observer(HistoryObserverFn observer) && {
  state_->history_observer = std::move(observer);
  return std::move(*this);
}
CoreLoop CoreLoop::with_context_observer(ContextObserverFn observer) && {
  state_->context_observer = std::move(observer);
  return std::move(*this);
}
CoreLoop CoreLoop::with_clock(std::shared_ptr<Clock> clock) && {
  state_->clock = clock ? std::move(clock) : std::make_shared<SteadyClock>();
  return std::move(*this);
}

const LoopConfig& CoreLoop::config() const { return state_->config; }
const std::vector<Json>& CoreLoop::tools() const { return state_->tools; }
const std::vector<LLMMessage>& CoreLoop::history() const { return state_->history; }
std::vector<LLMMessage> CoreLoop::take_history() { return std::move(state_->history); }
const std::optional<TokenUsage>& CoreLoop::usage() const { return state_->usage; }

std::optional<EngineFault> CoreLoop::run_emitting(std::vector<LLMMessage> messages, EmitFn emit) {
  if (!state_->provider || !state_->executor) {
    state_->history = std::move(messages);
    return EngineFault{"turn engine built without a provider or an executor"};
  }
  std::optional<EngineFault> fault;
  std::optional<asio::io_context> io_holder;
  try {
    io_holder.emplace(1);
    // The reactor (its epoll and wake-up descriptors) is made with the first timer; make it
    // now, so that a run time that cannot be had fails here, before any event of the turn.
    asio::steady_timer make_reactor(*io_holder);
  } catch (const std::exception& e) {
    state_->history = std::move(messages);
    return EngineFault{e.what(), EngineFault::Kind::RuntimeUnavailable};
  }
  asio::io_context& io = *io_holder;
  auto jobs = std::make_shared<TurnJobs>();
  {
    Turn turn(*state_, emit, io, jobs, std::move(messages));
    auto record = [&fault](std::exception_ptr error) {
      if (!error || fault) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        fault = EngineFault{e.what()};
      } catch (...) {
        fault = EngineFault{"unknown internal fault"};
      }
    };
    try {
      asio::co_spawn(io, turn.run(), record);
      io.run();
    } catch (...) {
      record(std::current_exception());
    }
    state_->history = std::move(turn.transcript);
  }
  // Every execution the turn started has returned before the turn does, also those
  // abandoned at their time-out; their wake-ups may still post into the io_context,
  // which lives until after this wait.
  jobs->wait_all();
  return fault;
}

// ===== helpers ====================================================================

void compact_tool_history(std::vector<LLMMessage>& transcript) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < transcript.size(); ++i)
    if (transcript[i].role == "tool") positions.push_back(i);
  if (positions.size() < 5) return;
  for (std::size_t k = 0; k + 4 < positions.size(); ++k) {
    LLMMessage& message = transcript[positions[k]];
    message.content.clear();
    message.content.emplace_back(
        TextPart{"[tool output folded: " + (message.name ? *message.name : std::string("tool")) + "]"});
  }
}

Json canonicalize_json(const Json& value) {
  if (value.is_object()) {
    std::vector<const Json::object_t::value_type*> members;
    for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    Json out = Json::object();
    for (const auto* member : members) out[member->first] = canonicalize_json(member->second);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(canonicalize_json(element));
    return out;
  }
  return value;
}

ToolResult duplicate_tool_result(const ToolCall& call) {
  ToolResult result;
  result.success = false;
  result.error = "duplicate_call";
  Json data = Json::object();
  data["duplicate"] = true;
  data["message"] = "You already called `" + call.name +
                    "` with identical arguments in this turn; the result will not change. "
                    "Continue from the existing tool result: use different arguments or a "
                    "different tool, or reply to the user directly with your conclusion \u2014 "
                    "do not repeat the same call.";
  result.data = std::move(data);
  result.needs_followup = true;
  return result;
}

ToolResult tool_timeout_result(const std::string& tool_name, std::uint64_t timeout_ms) {
  ToolResult result;
  result.success = false;
  result.error = "tool_timeout";
  Json data = Json::object();
  data["timeout"] = true;
  data["timeoutMs"] = timeout_ms;
  data["message"] = "`" + tool_name + "` produced no result within " + std::to_string(timeout_ms) +
                    "ms and was cancelled. Do not claim it succeeded; retry with different "
                    "arguments, use a different tool, or continue without it.";
  result.data = std::move(data);
  result.needs_followup = true;
  return result;
}

}  // namespace ostine::agent
