// A fake world for whole turns: a provider that plays a script, an executor with
// per-tool behaviour, hooks that answer from queues, a host poll script and a clock that
// only moves when told. Events are recorded as golden lines "kind {compact data}".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"

namespace ostine::agent::testing {

/// Time moves only when the script says so; waits of the loop cost no real time.
class ManualClock final : public Clock {
 public:
  // The time is whatever `ns_` holds, and only `advance` changes it, so two calls with nothing
  // between them return the same point.
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  bool skip_wait(std::chrono::milliseconds d) override {
    // Nothing sleeps here: the whole wait is added to the clock at once, and every call returns
    // true.
    advance(d.count());
    waited_ms_ += static_cast<std::uint64_t>(d.count());
    return true;
  }
  // Takes milliseconds and stores nanoseconds, so advance(30) adds 30,000,000 to `ns_`.
  void advance(std::int64_t ms) { ns_ += ms * 1'000'000; }
  std::uint64_t waited_ms() const { return waited_ms_; }

 private:
  // The clock starts at one second, not zero.
  std::atomic<std::int64_t> ns_{1'000'000'000};
  std::atomic<std::uint64_t> waited_ms_{0};
};

// ----- provider ---------------------------------------------------------------------

/// One step of a scripted stream.
struct Step {
  // `Stream::next` reads only the field that matches `kind`: `chunk` for Chunk, `error` for Error
  // and `delay_ms` for Delay.
  enum class Kind { Chunk, Error, Delay } kind = Kind::Chunk;
  LLMStreamChunk chunk;
  LLMError error;
  std::int64_t delay_ms = 0;
};

// Each builder sets one field of an otherwise default chunk, so the step carries only that delta.
inline Step text(std::string delta) {
  Step s;
  s.chunk.content_delta = std::move(delta);
  return s;
}
inline Step reasoning(std::string delta) {
  Step s;
  s.chunk.reasoning_delta = std::move(delta);
  return s;
}
// The whole call, id, name and arguments, arrives in one chunk; arguments default to an empty
// object.
inline Step call(std::string id, std::string name, Json arguments = Json::object()) {
  Step s;
  s.chunk.tool_call_delta = ToolCall{std::move(id), std::move(name), std::move(arguments)};
  return s;
}
inline Step usage(std::int64_t prompt, std::int64_t completion, std::int64_t total,
                  std::int64_t cached = 0, std::int64_t creation = 0) {
  Step s;
  s.chunk.usage = TokenUsage{prompt, completion, total, cached, creation};
  return s;
}
inline Step finish(std::string reason) {
  Step s;
  s.chunk.finish_reason = std::move(reason);
  return s;
}
inline Step chunk(LLMStreamChunk c) {
  Step s;
  s.chunk = std::move(c);
  return s;
}
// A failure partway through an open stream, with kind Server by default. A request that fails
// before any stream opens is `request_fails`, with kind Transport by default.
inline Step stream_error(std::string message, LLMErrorKind kind = LLMErrorKind::Server) {
  Step s;
  s.kind = Step::Kind::Error;
  s.error.kind = kind;
  s.error.message = std::move(message);
  return s;
}
// A delay step is never handed to the loop; when the stream reaches it, the shared clock moves
// forward.
inline Step delay(std::int64_t ms) {
  Step s;
  s.kind = Step::Kind::Delay;
  s.delay_ms = ms;
  return s;
}

/// One request attempt: either the request fails, or it opens a stream that plays steps.
struct Attempt {
  // When `request_error` is set, the steps are never played; `open_delay_ms` still advances the
  // clock first.
  std::optional<LLMError> request_error;
  std::int64_t open_delay_ms = 0;
  std::vector<Step> steps;
};

inline Attempt reply(std::vector<Step> steps) { return Attempt{std::nullopt, 0, std::move(steps)}; }
inline Attempt request_fails(std::string message, LLMErrorKind kind = LLMErrorKind::Transport) {
  LLMError error;
  error.kind = kind;
  error.message = std::move(message);
  return Attempt{std::move(error), 0, {}};
}

/// What the provider saw of one request.
struct SeenRequest {
  // Only the sizes and the tool choice are kept, not the messages.
  std::size_t transcript_size = 0;
  std::size_t tool_count = 0;
  std::optional<std::string> tool_choice;
};

class ScriptedProvider final : public LLMProvider {
 public:
  // Attempts are consumed front first, one for each request.
  ScriptedProvider(ManualClock& clock, std::vector<Attempt> attempts)
      : clock_(clock), attempts_(attempts.begin(), attempts.end()) {}

  StreamStart stream_with_options(const std::vector<LLMMessage>& transcript,
                                  const StreamOptions& options) override {
    // Every request is recorded, including those made after the script has run out.
    requests.push_back({transcript.size(), options.tools.size(), options.tool_choice});
    // Once the script is used up, each further request gets a stream with the single text "done",
    // so the loop can still end.
    if (attempts_.empty()) return std::make_unique<Stream>(clock_, std::vector<Step>{text("done")});
    Attempt attempt = std::move(attempts_.front());
    attempts_.pop_front();
    // The open delay is applied before the error check, so a failing request can still use up
    // clock time.
    clock_.advance(attempt.open_delay_ms);
    if (attempt.request_error) return *attempt.request_error;
    return std::make_unique<Stream>(clock_, std::move(attempt.steps));
  }

  std::string model() const override { return "test-model"; }

  std::vector<SeenRequest> requests;

 private:
  class Stream final : public LLMStream {
   public:
    Stream(ManualClock& clock, std::vector<Step> steps) : clock_(clock), steps_(std::move(steps)) {}
    // Delay steps are consumed silently. An Error step is returned while the index still moves
    // past it, so the next call continues with the step after it. Once every step has been played,
    // each further call returns `StreamEnd`.
    StreamItem next() override {
      while (index_ < steps_.size()) {
        Step& step = steps_[index_++];
        if (step.kind == Step::Kind::Delay) {
          clock_.advance(step.delay_ms);
          continue;
        }
        if (step.kind == Step::Kind::Error) return step.error;
        return step.chunk;
      }
      return StreamEnd{};
    }

   private:
    ManualClock& clock_;
    std::vector<Step> steps_;
    std::size_t index_ = 0;
  };

  ManualClock& clock_;
  std::deque<Attempt> attempts_;
};

// ----- executor ---------------------------------------------------------------------

/// How one tool behaves. `wait_for_release` blocks the call until the test releases the
/// executor, which makes a time-out certain whatever the machine's speed.
struct ToolBehaviour {
  // When this is absent, `execute` returns `ok_result()`.
  std::optional<ToolResult> result;  // default: success with no data
  std::optional<std::string> exec_error;
  // Sleeps the worker thread for real; the manual clock does not move.
  std::chrono::milliseconds real_delay{0};
  bool wait_for_release = false;
  int peers = 0;  // block until this many calls run at once (gives up after 10 s)
  // Returned by `concurrency_safe`, while `exempt` is returned by `dedup_exempt`.
  bool safe = false;
  bool exempt = false;
};

inline ToolResult ok_result(Json data = nullptr) {
  ToolResult r;
  r.success = true;
  // A null `data` leaves `r.data` unset instead of storing null.
  if (!data.is_null()) r.data = std::move(data);
  return r;
}
inline ToolResult fail_result(std::string error) {
  ToolResult r;
  r.success = false;
  r.error = std::move(error);
  return r;
}

class ScriptedExecutor final : public ToolExecutor {
 public:
  std::map<std::string, ToolBehaviour> tools;

  ToolExecOutcome execute(const ToolCall& call) override {
    // An unknown tool name gets a default `ToolBehaviour`: it succeeds at once, is not safe and is
    // not exempt.
    const ToolBehaviour behaviour = lookup(call.name);
    const int now_running = ++running_;
    int seen = max_running_.load();
    // Raises the high-water mark to `now_running` when that is higher. A failed
    // `compare_exchange_weak` reloads `seen`, and the loop ends as soon as another thread has
    // already stored a value at least as high.
    while (now_running > seen && !max_running_.compare_exchange_weak(seen, now_running)) {
    }
    {
      std::lock_guard lock(mutex_);
      // Ids are recorded when the call starts, under the mutex, because calls run on several
      // workers at once.
      executed_.push_back(call.id);
    }
    if (behaviour.real_delay.count() > 0) std::this_thread::sleep_for(behaviour.real_delay);
    if (behaviour.wait_for_release) {
      std::unique_lock lock(mutex_);
      // Waits until `release()`. `released_` never goes back to false, so later calls with this
      // flag pass straight through.
      released_cv_.wait(lock, [&] { return released_; });
    }
    bool met = true;
    if (behaviour.peers > 0) {
      std::unique_lock lock(mutex_);
      // Wakes peers already waiting so they check again. `max_running_` is a high-water mark, so
      // once it reaches `peers` the condition stays true for every later waiter.
      released_cv_.notify_all();
      met = released_cv_.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return max_running_.load() >= behaviour.peers; });
      released_cv_.notify_all();
    }
    // Both counters are updated before any return, so `finished` also counts calls that failed on
    // peers.
    --running_;
    ++finished_;
    // Precedence: missing peers first, then `exec_error`, then the scripted result.
    if (!met) return ToolExecError{"peers never arrived"};
    if (behaviour.exec_error) return ToolExecError{*behaviour.exec_error};
    return behaviour.result ? *behaviour.result : ok_result();
  }
  bool dedup_exempt(const ToolCall& call) override { return lookup(call.name).exempt; }
  bool concurrency_safe(const ToolCall& call) override {
    // A plain int, counted on every question.
    ++safe_questions;
    return lookup(call.name).safe;
  }

  void release() {
    // Wakes every call blocked on `wait_for_release`, and also any peer waiters, which check again
    // and wait on.
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  std::vector<std::string> executed() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock.
    return executed_;
  }
  int max_running() const { return max_running_.load(); }
  int finished() const { return finished_.load(); }
  int safe_questions = 0;

 private:
  ToolBehaviour lookup(const std::string& name) const {
    auto it = tools.find(name);
    // Returns a copy, so a call keeps the behaviour it looked up at its start.
    return it == tools.end() ? ToolBehaviour{} : it->second;
  }
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::string> executed_;
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  std::atomic<int> finished_{0};
};

// ----- hooks ------------------------------------------------------------------------

class ScriptedHooks final : public LoopHooks {
 public:
  // Each queue is consumed front first; when a queue is empty, its method returns a fixed default.
  std::deque<RequestErrorDecision> request_error_answers;
  std::deque<HookAction> completion_answers;
  std::deque<PreStepOutcome> pre_step_answers;
  std::deque<bool> drop_tools_answers;
  // When set, this replaces each tool result; otherwise the result passes through unchanged.
  std::function<ToolResult(const ToolCall&, ToolResult)> post_tool;

  std::vector<CompletionDraft> drafts;
  std::vector<std::uint32_t> error_rounds;
  int pre_step_calls = 0;
  int drop_tools_calls = 0;

  RequestErrorDecision on_request_error(const LLMError& error, const std::vector<LLMMessage>&,
                                        std::uint32_t round_index) override {
    error_rounds.push_back(round_index);
    // With no answer queued, the decision is `GiveUp` with an empty message.
    return take(request_error_answers, RequestErrorDecision{GiveUp{""}}, error);
  }
  ToolResult post_tool_result(const ToolCall& call, ToolResult result) override {
    return post_tool ? post_tool(call, std::move(result)) : result;
  }
  HookAction before_completion(const CompletionDraft& draft) override {
    // Every draft is recorded, including those answered by the default `HookProceed`.
    drafts.push_back(draft);
    if (completion_answers.empty()) return HookProceed{};
    HookAction a = completion_answers.front();
    completion_answers.pop_front();
    return a;
  }
  PreStepOutcome pre_step(const std::vector<LLMMessage>&) override {
    ++pre_step_calls;
    if (pre_step_answers.empty()) return PreStepDecision{};
    PreStepOutcome a = pre_step_answers.front();
    pre_step_answers.pop_front();
    return a;
  }
  bool wrap_up_may_drop_tools() override {
    ++drop_tools_calls;
    // With no answer queued, the answer is true.
    if (drop_tools_answers.empty()) return true;
    bool a = drop_tools_answers.front();
    drop_tools_answers.pop_front();
    return a;
  }

 private:
  static RequestErrorDecision take(std::deque<RequestErrorDecision>& q, RequestErrorDecision fallback,
                                   const LLMError&) {
    if (q.empty()) return fallback;
    RequestErrorDecision a = q.front();
    q.pop_front();
    return a;
  }
};

// ----- the turn ---------------------------------------------------------------------

/// A compact, readable line per message: role, parts, and the fields that are set.
inline std::string describe(const LLMMessage& m) {
  // Produces the role, then each part: text is quoted as JSON, and an image appears as "[image
  // type source]". An assistant message holding the text part is written as `assistant: "part"`.
  std::string out = m.role + ":";
  for (const ContentPart& part : m.content) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      out += " ";
      append_json_string(out, t->text);
    } else {
      // Any part that is not text is taken to be an image; `std::get` throws `bad_variant_access`
      // otherwise.
      const auto& image = std::get<ImagePart>(part);
      out += " [image " + image.media_type + " " + image.source + "]";
    }
  }
  // Optional fields follow in a fixed order, each only when it is set.
  if (m.name) out += " name=" + *m.name;
  if (m.tool_call_id) out += " id=" + *m.tool_call_id;
  for (const ToolCall& c : m.tool_calls) out += " call=" + c.id + ":" + c.name;
  if (m.reasoning) out += " reasoning=" + *m.reasoning;
  if (m.reasoning_details) out += " details=" + to_compact_json(*m.reasoning_details);
  return out;
}

inline std::string lines(const std::vector<std::string>& items) {
  std::string out;
  // Every item, including the last, ends with a newline, so two lists compare as one string.
  for (const std::string& item : items) out += item + "\n";
  return out;
}

inline std::vector<std::string> describe_all(const std::vector<LLMMessage>& messages) {
  std::vector<std::string> out;
  for (const LLMMessage& m : messages) out.push_back(describe(m));
  return out;
}

/// Builds a turn over the scripted roles, runs it and keeps what it showed.
class TurnTest : public ::testing::Test {
 protected:
  // Points into `clock_holder`, which is set in the constructor; the holder itself goes to the
  // loop through `with_clock`.
  ManualClock* clock = nullptr;
  std::shared_ptr<ManualClock> clock_holder = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
  std::shared_ptr<ScriptedProvider> provider;
  Json config_json = Json::object();
  std::vector<Json> tools{Json{{"name", "read"}}};
  std::deque<RoundControl> polls;  // answered in order; then empty answers
  // The `drain` argument of each poll, in the order the polls were made.
  std::vector<bool> poll_drains;
  // When false, the loop is built without poll control.
  bool with_poll = true;
  int history_observations = 0;
  int context_observations = 0;
  std::vector<std::string> events;
  std::function<void(const std::string&)> on_event;
  std::vector<LoopContext> contexts;
  std::vector<LLMMessage> history;
  std::optional<TokenUsage> recorded_usage;
  std::optional<EngineFault> fault;

  TurnTest() { clock = clock_holder.get(); }

  void script(std::vector<Attempt> attempts) {
    // Replaces the provider. When a test never calls this, `run` uses an empty script, so every
    // request is answered with "done".
    provider = std::make_shared<ScriptedProvider>(*clock, std::move(attempts));
  }

  void run(std::vector<LLMMessage> messages = {LLMMessage::text("user", "hi")}) {
    // Each run builds a new loop, but the recorded vectors and counters are not cleared between
    // runs.
    if (!provider) script({});
    CoreLoop loop = CoreLoop(LoopConfig::from_json(config_json), provider, executor)
                        .with_tools(tools)
                        .with_hooks(hooks)
                        .with_history_observer([this](const std::vector<LLMMessage>&) { ++history_observations; })
                        .with_context_observer([this](const LoopContext& c, std::uint32_t) {
                          ++context_observations;
                          // Keeps a copy of every context observed, together with a count.
                          contexts.push_back(c);
                        })
                        .with_clock(clock_holder);
    if (with_poll)
      loop = std::move(loop).with_poll_control([this](bool drain) {
        poll_drains.push_back(drain);
        // Once `polls` is empty, every poll is answered with a default `RoundControl`.
        if (polls.empty()) return RoundControl{};
        RoundControl answer = polls.front();
        polls.pop_front();
        return answer;
      });
    auto ran = loop.run_emitting(std::move(messages), [this](LoopEvent event) {
      // Each line is "kind {compact json}". `on_event` sees that line right after it is stored, so
      // a hook can act partway through the turn.
      events.push_back(event.kind + " " + to_compact_json(event.data));
      if (on_event) on_event(events.back());
    });
    // The fault is cleared first, so it reflects only this run.
    fault.reset();
    if (!ran) fault = std::move(ran.error());
    // History and usage are read even when the run failed.
    history = loop.history();
    recorded_usage = loop.usage();
  }

  /// Only the events whose kind is one of `kinds`.
  std::vector<std::string> only(std::initializer_list<std::string_view> kinds) const {
    std::vector<std::string> out;
    for (const std::string& e : events)
      for (std::string_view k : kinds)
        if (e.starts_with(std::string(k) + " ")) out.push_back(e);
    return out;
  }

  // Returns an empty string when no event was recorded.
  std::string last_event() const { return events.empty() ? "" : events.back(); }
};

}  // namespace ostine::agent::testing
