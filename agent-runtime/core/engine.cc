// The turn engine: the turn's state and its decisions. One turn runs on the caller's
// thread; role calls are synchronous on that thread, except tool executions, which run
// on the blocking workers (tool_jobs.h), so only the turn's thread ever touches turn
// state.
#include "engine.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "run_time.h"
#include "saturating.h"
#include "tool_jobs.h"
#include "turn_events.h"
#include "turn_texts.h"

namespace ostine::agent {

// Holds what a CoreLoop carries between turns. The builder methods fill it, and run_emitting lends
// it by reference to one Turn, then stores the turn's transcript in history. hooks and clock start
// with defaults, and the builders replace a null with a default, so a Turn can always call them.
struct CoreLoop::State {
  LoopConfig config;
  std::shared_ptr<LLMProvider> provider;
  std::shared_ptr<ToolExecutor> executor;
  std::shared_ptr<LoopHooks> hooks = std::make_shared<DefaultHooks>();
  std::vector<Json> tools;
  std::vector<LLMMessage> history;
  // Written by handle_chunk at each usage report. The prompt and completion counts are the running
  // totals of the latest turn; the cached counts come from its last report only.
  std::optional<TokenUsage> usage;
  PollControlFn poll_control;
  HistoryObserverFn history_observer;
  ContextObserverFn context_observer;
  std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
};

namespace {

using TimePoint = Clock::TimePoint;
using texts::kApprovalAbortPrefix;

// Limits how many before_completion retries and narrations one turn may take. Once it is reached,
// round_limit and the tool-error stop no longer ask the hook, and final_answer accepts its draft.
constexpr std::uint32_t kCompletionRedoBudget = 32;
// The longest single sleep in wait_before_retry. A cancel during a retry wait is therefore seen
// within about one tick.
constexpr std::uint64_t kTickMs = 50;
// A floor for a stream timer's allowance. An attempt that starts after the soft time-out has
// already passed still streams for 50 ms before the timer cuts it.
constexpr std::uint64_t kMinStreamTimerMs = 50;
constexpr std::string_view kCancelledReason = "cancelled by host request";

// Used for every failure the loop makes up itself, such as execution errors and skipped calls;
// each one is marked needs_followup.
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
  // The caller must pass an object, because get_ref throws on any other type; both callers check
  // is_object first. Example: removing b from {a,b,c,d} gives {a,d,c}, since d moves into b's
  // slot.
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

// The pointer refers into data, so it is valid only while data stays unchanged. It is null for a
// missing object or key, or a non-string value.
const std::string* string_member(const std::optional<Json>& data, std::string_view key) {
  if (!data || !data->is_object()) return nullptr;
  auto it = data->find(key);
  if (it == data->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Reads "[+]digits" as a 64-bit unsigned number; anything else gives 0.
std::uint64_t parse_mark_number(std::string_view field) {
  // Examples: "+42" gives 42. "4a", an empty field and a value above 2^64−1 all give 0 rather than
  // a partial number.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The next value, value*10+digit, fits in 64 bits exactly when value ≤ (max − digit)/10.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Joins only the text parts; image parts add nothing.
std::string joined_text(const LLMMessage& message) {
  std::string text;
  for (const ContentPart& part : message.content)
    if (const auto* t = std::get_if<TextPart>(&part)) text += t->text;
  return text;
}

// Collects everything one attempt streamed: text, reasoning, reasoning details and whole tool
// calls.
struct Reply {
  std::string text;
  std::string reasoning;
  std::vector<Json> reasoning_details;
  std::vector<ToolCall> tool_calls;
};

// Carries the trigger name, the characters this attempt streamed, and the characters streamed
// since the last progress.
struct IdleCut {
  std::string trigger;
  std::uint64_t chars = 0;
  std::uint64_t stale_chars = 0;
};

// How a model attempt ended.
enum class AttemptEnd {
  Completed,       // the stream ran to its end
  SoftCut,         // cut at the soft time-out (the stream timer or the provider's mark)
  WrapCut,         // cut at the wrap-up allowance (the stream timer or the provider's mark)
  IdleCut,         // cut for running on without a tool call
  BudgetExceeded,  // a usage report overran the token budget; the turn has ended
  Cancelled,       // the host cancelled while the stream ran
  Failed,          // the request or the stream failed
};

// One request to the model and what came back of it.
struct Attempt {
  // Starts at 1 and goes up for each retry within the same round.
  std::uint32_t number = 1;
  TimePoint started_at;
  Reply reply;
  AttemptEnd end = AttemptEnd::Completed;
  std::optional<IdleCut> idle_cut;  // with IdleCut
  std::optional<LLMError> error;    // with Failed
};

// What the loop watches while a stream runs.
struct StreamWatch {
  enum class Timer { None, Soft, Wrap };
  TimePoint last_chunk_at;
  // The sum of the gaps between chunks that are at most idle_reasoning_gap_ms; longer pauses are
  // not counted as streaming time.
  std::uint64_t active_ms = 0;
  // Counts content and reasoning characters only until the first tool call of the attempt.
  std::uint64_t chars = 0;
  bool tool_call_seen = false;
  bool cut_for_idling = false;  // the loop's own idle cut, not a provider's mark
  Timer timer = Timer::None;
  // Milliseconds from the attempt's start before the selected timer cuts the stream.
  std::uint64_t allowance_ms = 0;
};

enum class Flow { Continue, EndTurn };
enum class StopKind { Approval, Cancel, Interrupt };
// After an idle cut: go to the next round, or carry on with the reply as it stands.
enum class AfterIdleCut { NextRound, CarryOn };

// Holds the state and the steps of one turn. It keeps references to the CoreLoop's State, the
// caller's emit and the run time, so it lives only inside run_emitting. That function builds it on
// the stack and moves its transcript out afterwards.
class Turn {
 public:
  Turn(CoreLoop::State& loop, EmitFn& emit, RunTime& run_time, std::shared_ptr<TurnJobs> jobs,
       std::vector<LLMMessage> messages)
      : transcript(std::move(messages)), loop_(loop), cfg_(loop.config), emit_(emit), run_time_(run_time),
        jobs_(std::move(jobs)), clock_(*loop.clock) {}

  void run();

  // Public so that run_emitting can take it even after run throws.
  std::vector<LLMMessage> transcript;

 private:
  // ----- host callables -------------------------------------------------------------
  // Delivery of events and observations is the host's concern: a host callable that
  // throws is treated like one that returned (the poll like one with nothing to say).
  void emit(LoopEvent event) {
    if (!emit_) return;
    try {
      emit_(std::move(event));
    } catch (...) {
    }
  }

  void emit_completion(std::uint32_t round, std::string_view finish_reason, std::string_view text,
                       double confidence, const std::vector<ToolCall>& calls,
                       std::string_view status, std::string_view reason) {
    emit(completion_event(round, finish_reason, text, confidence, calls, ctx_.consecutive_tool_errors,
                          status, reason, ctx_));
  }

  // The flag sent to the host is true only at the round top, which is the one caller that uses
  // steers and compaction requests. The other callers read only cancel and interrupt.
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

  // ----- small helpers ------------------------------------------------------------
  std::uint64_t ms_since(TimePoint start) const { return clock_.ms_since(start); }

  void append_text(std::string role, std::string text) {
    transcript.push_back(LLMMessage::text(std::move(role), std::move(text)));
  }

  void append_partial_reply(const Reply& reply) {
    // A blank text adds nothing, and any tool calls of the reply are not recorded.
    if (!is_blank(reply.text)) append_text("assistant", reply.text);
  }

  // The text of a reply that ends the turn without its tool calls running.
  void append_unanswered_reply(const Reply& reply) {
    // A reply that asked for tools is left out entirely, so the transcript never holds tool calls
    // without their answers.
    if (!is_blank(reply.text) && reply.tool_calls.empty()) append_text("assistant", reply.text);
  }

  void sleep_ms(std::uint64_t ms) {
    // A test clock advances itself and answers true, so the turn does not block in real time.
    if (clock_.skip_wait(std::chrono::milliseconds(ms))) return;
    run_time_.sleep_for(std::chrono::milliseconds(ms));
  }

  // The before-completion hook chose narration: its message goes in as the user's, the turn
  // goes on in wrap-up, and the answer counts against the intervention budget.
  void start_narration(std::string message, std::string reason);

  // ----- round frame ----------------------------------------------------------------
  Flow round_top();
  void soft_timeout_check();
  Flow round_limit();
  void enter_wrap_up_with_notice();
  void emit_soft_timeout();

  // ----- pre-step ---------------------------------------------------------------
  Flow pre_step();
  void settle_request_tools();

  // ----- model attempt ----------------------------------------------------------
  Attempt run_attempt(std::uint32_t number);
  std::optional<AttemptEnd> handle_chunk(Attempt& attempt, StreamWatch& watch, LLMStreamChunk& chunk);
  std::optional<AttemptEnd> stream_timer_expired(const Attempt& attempt, const StreamWatch& watch) const;
  Flow model_round();
  Flow after_reply(Attempt& attempt);
  bool wait_before_retry(std::uint64_t delay_ms);
  Flow cancel_after_reply(const Reply& reply);
  AfterIdleCut idle_cut_handling(const Attempt& attempt);

  // ----- final answer -----------------------------------------------------------
  Flow final_answer(const Reply& reply);

  // ----- tool round -------------------------------------------------------------
  Flow tool_round(Reply& reply);
  std::optional<std::uint64_t> round_tool_timeout() const;
  std::vector<bool> duplicate_flags(const std::vector<ToolCall>& calls);
  ToolOutcome run_single(const ToolCall& call, std::optional<std::uint64_t> timeout);
  std::vector<ToolOutcome> run_batches(const std::vector<ToolCall>& calls, const std::vector<bool>& dup,
                                       std::optional<std::uint64_t> timeout);
  void report_result(const ToolCall& call, const ToolResult& result, std::uint64_t duration_ms,
                     events::ResultReport report);
  ToolResult take_image(const ToolCall& call, ToolResult result);
  void append_read_images();

  // ----- state ------------------------------------------------------------------
  CoreLoop::State& loop_;
  const LoopConfig& cfg_;
  EmitFn& emit_;
  RunTime& run_time_;
  std::shared_ptr<TurnJobs> jobs_;
  Clock& clock_;

  // Counts rounds that moved on: tool rounds, cuts and idle cuts that go to the next round.
  // Retries and before_completion retries or narrations keep the same index.
  std::uint32_t round_index_ = 0;
  LoopContext ctx_;
  TimePoint turn_start_;
  TimePoint round_start_;
  // Raised by start_narration and by a before_completion retry; kCompletionRedoBudget caps it.
  std::uint32_t completion_redos_ = 0;
  bool wrap_up_active_ = false;
  // Set when round_limit narrates instead of ending the turn. final_answer then reports this
  // status and reason, and round_limit stops checking the limit.
  std::optional<std::pair<std::string, std::string>> pending_final_status_;
  // Only tokens are charged here, because handle_chunk passes false for the step and call flags.
  BudgetUsage budget_usage_;

  // The request of the round (pre-step and the request's tools settle it).
  StreamOptions request_;
  // True when this round's request goes out without tools. after_reply then drops any tool calls
  // the reply makes.
  bool tools_withheld_ = false;
  // Never reset within a turn, so the second idle cut of a turn, whenever it comes, forces
  // wrap-up.
  std::uint32_t idle_cuts_ = 0;

  // Wrap-up.
  std::uint32_t wrap_up_tool_rounds_ = 0;

  // Tool rounds.
  std::unordered_set<std::string> dedup_keys_;
  struct ReadImage {
    std::string label, data, media_type;
  };
  // Images taken from this round's results. append_read_images attaches them after the tool
  // messages.
  std::vector<ReadImage> read_images_;
  // A narration held back by the tool-error stop until the round's tool messages are all in place.
  std::optional<std::pair<std::string, std::string>> pending_narration_;
};

// Does not advance round_index_: the next round answers the narration under the same index.
void Turn::start_narration(std::string message, std::string reason) {
  append_text("user", std::move(message));
  observe_history();
  emit(events::hook_action("before_completion", "narrate", std::move(reason), round_index_));
  ++completion_redos_;
  wrap_up_active_ = true;
}

// ===== start and order of a round =================================================

void Turn::run() {
  // The base for the soft time-out, the hard cap and the elapsed time in soft time-out events.
  turn_start_ = clock_.now();
  emit(events::stage_start(loop_.provider->model()));
  for (;;) {
    // Each round runs in this order. The host poll comes first, so a cancel ends the turn before
    // any cost. The soft time-out may then switch on wrap-up, and the round limit is bypassed in
    // wrap-up. The pre-step hook runs before the tools are settled, and the model runs last.
    if (round_top() == Flow::EndTurn) return;
    soft_timeout_check();
    if (round_limit() == Flow::EndTurn) return;
    if (pre_step() == Flow::EndTurn) return;
    settle_request_tools();
    if (model_round() == Flow::EndTurn) return;
  }
}

// ===== round top ==================================================================

Flow Turn::round_top() {
  round_start_ = clock_.now();
  observe_context();
  RoundControl control = poll(true);
  // Steers go in as user messages ahead of this round's request.
  for (std::string& steer : control.steers) {
    append_text("user", steer);
    emit(events::steer(std::move(steer), round_index_));
  }
  // Compaction runs before the cancel check, so a poll that asks for both still compacts the
  // transcript.
  if (control.compact_now) {
    compact_tool_history(transcript);
    observe_history();
    emit(events::hook_action("compact_now", "compact", "manual compact", round_index_));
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
  append_text("user", std::string(cfg_.wrap_up_keeps_tools ? texts::kSoftTimeoutNoticeKeepTools
                                                           : texts::kSoftTimeoutNotice));
}

void Turn::soft_timeout_check() {
  // Wrap-up is never switched off, so this fires at most once per turn.
  if (wrap_up_active_ || !cfg_.soft_timeout_ms) return;
  if (ms_since(turn_start_) < *cfg_.soft_timeout_ms) return;
  enter_wrap_up_with_notice();
  observe_history();
  emit_soft_timeout();
}

void Turn::emit_soft_timeout() {
  emit(events::soft_timeout(round_index_, ms_since(turn_start_), cfg_.soft_timeout_ms));
}

// ===== round limit ================================================================

Flow Turn::round_limit() {
  // Lets the round run while below the limit, in wrap-up, or once a narration has set the pending
  // status. After max_rounds is reached, only those rounds go on.
  if (round_index_ < cfg_.max_rounds || wrap_up_active_ || pending_final_status_) return Flow::Continue;
  const std::string reason =
      "reached maxRounds=" + std::to_string(cfg_.max_rounds) + " runaway guard";
  emit(events::rounds_exhausted(cfg_.max_rounds));
  // The hook is asked only while the redo budget lasts; otherwise the turn ends here.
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
  // Reports the last round that ran, since round_index_ has already moved past it. With max_rounds
  // 0 no round ran, and 0 is reported.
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
  // A failed or rejected pre-step ends the turn before any model request.
  if (stop_text) {
    emit_completion(round_index_, "stop", "", 1.0, {}, "failed", *stop_text);
    return Flow::EndTurn;
  }
  auto& decision = std::get<PreStepDecision>(outcome);

  // The rewrite replaces the whole transcript, for example after a compaction by the hook.
  if (decision.rewrite) {
    transcript = std::move(*decision.rewrite);
    emit(events::hook_rewrite(decision.action, decision.reason, round_index_, decision.pre_tokens,
                              decision.post_tokens));
  }
  for (HookAppend& append : decision.appends) {
    transcript.push_back(std::move(append.message));
    // The action name falls back from the append's own action, to the decision's append_action, to
    // the decision's action. The reason falls back the same way.
    const std::string& action = append.action          ? *append.action
                                : decision.append_action ? *decision.append_action
                                                         : decision.action;
    const std::optional<std::string>& reason = append.reason          ? append.reason
                                               : decision.append_reason ? decision.append_reason
                                                                        : decision.reason;
    emit(events::hook_action("pre_step", action, reason, round_index_));
  }
  // Emits one event for each message the hook says it appended itself; the transcript is not
  // touched here.
  for (std::uint32_t i = 0; i < decision.appended_count; ++i)
    emit(events::hook_action("pre_step", decision.append_action ? *decision.append_action : "append",
                             decision.append_reason, round_index_));
  for (const DecisionNote& note : decision.notes)
    emit(events::hook_note(note.action, note.reason, note.value, note.probability, round_index_));
  // Moved fresh from each round's decision, so a choice from one round does not carry into the
  // next.
  request_.tool_choice = std::move(decision.tool_choice);
  if (request_.tool_choice)
    emit(events::hook_tool_choice(*request_.tool_choice, decision.tool_choice_honored.value_or(true),
                                  round_index_));
  return Flow::Continue;
}

void Turn::settle_request_tools() {
  tools_withheld_ = false;
  // With wrap_up_keeps_tools false, tools are withheld in every wrap-up round. With it true, tools
  // are kept until wrap_up_max_tool_rounds wrap-up tool rounds have passed, and after that the
  // hook decides.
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

std::optional<AttemptEnd> Turn::stream_timer_expired(const Attempt& attempt, const StreamWatch& watch) const {
  if (watch.timer == StreamWatch::Timer::None) return std::nullopt;
  // Measured from the attempt's start, not from the last chunk.
  if (ms_since(attempt.started_at) < watch.allowance_ms) return std::nullopt;
  return watch.timer == StreamWatch::Timer::Soft ? AttemptEnd::SoftCut : AttemptEnd::WrapCut;
}

// Handles one chunk; answers how the attempt ended when the chunk ends the stream.
std::optional<AttemptEnd> Turn::handle_chunk(Attempt& attempt, StreamWatch& watch, LLMStreamChunk& chunk) {
  Reply& reply = attempt.reply;
  // Active time only matters to the idle time-out; without one the clock is not read.
  if (cfg_.idle_stream_timeout_ms) {
    const TimePoint now = clock_.now();
    // A clock that has not moved forward gives a gap of 0 instead of a negative count. The first
    // gap runs from the attempt's start, so the wait for the first chunk counts too.
    const auto gap_ns = (now - watch.last_chunk_at).count();
    const std::uint64_t gap = gap_ns <= 0 ? 0 : static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - watch.last_chunk_at).count());
    watch.last_chunk_at = now;
    // A gap above idle_reasoning_gap_ms (300000 by default) is treated as a pause and is not
    // added.
    if (gap <= cfg_.idle_reasoning_gap_ms) watch.active_ms = saturating_add(watch.active_ms, gap);
  }
  const std::uint64_t content_chars = chunk.content_delta ? count_chars(*chunk.content_delta) : 0;
  const std::uint64_t reasoning_chars = chunk.reasoning_delta ? count_chars(*chunk.reasoning_delta) : 0;

  // A chunk with one of these provider marks ends the attempt before its deltas are added to the
  // reply.
  if (chunk.finish_reason) {
    const std::string& reason = *chunk.finish_reason;
    if (reason == texts::kWrapCutMark) return AttemptEnd::WrapCut;
    if (reason == texts::kSoftCutMark) return AttemptEnd::SoftCut;
    if (reason.starts_with(texts::kIdleCutPrefix)) {
      IdleCut cut;
      // The rest of the mark splits on ':' into trigger, chars and stale chars. Missing fields
      // stay 0, and anything after the third field is ignored. Example: "chars:+120:300" gives
      // trigger "chars", 120 and 300.
      std::string_view fields = std::string_view(reason).substr(texts::kIdleCutPrefix.size());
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
      attempt.idle_cut = std::move(cut);
      return AttemptEnd::IdleCut;
    }
  }

  // The text is added to the reply first, then the delta is moved into the event.
  if (chunk.content_delta) {
    reply.text += *chunk.content_delta;
    emit(events::content_delta(std::move(*chunk.content_delta)));
  }
  if (chunk.reasoning_delta) {
    reply.reasoning += *chunk.reasoning_delta;
    emit(events::reasoning_delta(std::move(*chunk.reasoning_delta)));
  }
  if (chunk.reasoning_details) {
    // An array of details is flattened into the reply; any other value is kept as one detail.
    if (chunk.reasoning_details->is_array()) {
      for (Json& detail : chunk.reasoning_details->get_ref<Json::array_t&>())
        reply.reasoning_details.push_back(std::move(detail));
    } else {
      reply.reasoning_details.push_back(std::move(*chunk.reasoning_details));
    }
  }
  const bool has_tool_call = chunk.tool_call_delta.has_value();
  // Each chunk carries at most one whole tool call, which is kept as it arrives, with no merging
  // of partial deltas.
  if (has_tool_call) reply.tool_calls.push_back(std::move(*chunk.tool_call_delta));
  if (chunk.usage) {
    const TokenUsage& u = *chunk.usage;
    ctx_.last_prompt_tokens = u.prompt_tokens;
    // Records how long the transcript was when the prompt count was reported.
    ctx_.last_prompt_transcript_len = transcript.size();
    ctx_.last_cached_prompt_tokens = u.cached_prompt_tokens;
    ctx_.last_cache_creation_tokens = u.cache_creation_tokens;
    ctx_.accumulated_prompt_tokens = saturating_add(ctx_.accumulated_prompt_tokens, u.prompt_tokens);
    ctx_.accumulated_completion_tokens =
        saturating_add(ctx_.accumulated_completion_tokens, u.completion_tokens);
    // The loop's usage total is the sum of the turn's accumulated prompt and completion tokens.
    // The cached fields repeat this report's values.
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
        emit(events::tokens_exhausted(budget_usage_.tokens));
        // The completion is emitted here. after_reply's BudgetExceeded case only keeps the text
        // and ends the turn.
        emit_completion(round_index_, "stop", reply.text, 1.0, reply.tool_calls, "budget_exhausted",
                        "token budget exceeded");
        return AttemptEnd::BudgetExceeded;
      }
    }
  }
  // The host is polled after every chunk, after that chunk's usage has been charged.
  if (poll(false).cancel) return AttemptEnd::Cancelled;
  // Once a tool call has appeared, the idle checks stop for the rest of the attempt.
  if (has_tool_call) {
    watch.tool_call_seen = true;
    return std::nullopt;
  }
  if (watch.tool_call_seen) return std::nullopt;

  watch.chars = saturating_add(watch.chars, saturating_add(content_chars, reasoning_chars));
  // Stale counts the characters carried from earlier attempts without progress, plus this
  // attempt's characters.
  const std::uint64_t stale = saturating_add(ctx_.reasoning_since_progress, watch.chars);
  const char* trigger = nullptr;
  // Triggers are tried in order: active time, then characters, then no progress. The first two
  // carry stale forward. no_progress resets it, for example with a limit of 1000, 800 carried and
  // 200 streamed now. Example: a no_progress cut with a limit of 1000 has 800 carried plus 200
  // streamed, and resets the carry to 0.
  if (cfg_.idle_stream_timeout_ms && watch.active_ms >= *cfg_.idle_stream_timeout_ms) {
    trigger = "active_ms";
    ctx_.reasoning_since_progress = stale;
  } else if (cfg_.idle_stream_max_chars && watch.chars >= *cfg_.idle_stream_max_chars) {
    trigger = "chars";
    ctx_.reasoning_since_progress = stale;
  } else if (cfg_.reasoning_without_progress_chars && stale >= *cfg_.reasoning_without_progress_chars) {
    trigger = "no_progress";
    ctx_.reasoning_since_progress = 0;
  }
  if (!trigger) return std::nullopt;
  attempt.idle_cut = IdleCut{trigger, watch.chars, stale};
  // Tells run_attempt that this attempt's characters are already in reasoning_since_progress, so
  // they are not added twice.
  watch.cut_for_idling = true;
  return AttemptEnd::IdleCut;
}

// One request attempt up to the classified end of its stream. The stream's items are
// pulled synchronously on the turn's thread: a pulled item is always ready before any
// tick could elapse, so the timers take effect at the re-arm points (the stream's
// opening and after each chunk) and the host is polled after each chunk.
Attempt Turn::run_attempt(std::uint32_t number) {
  Attempt attempt;
  attempt.number = number;
  attempt.started_at = clock_.now();
  emit(events::llm_request(round_index_, number));
  observe_history();
  // A failure to open the stream becomes a Failed attempt with no reply.
  StreamStart start = loop_.provider->stream_with_options(transcript, request_);
  if (auto* failure = std::get_if<LLMError>(&start)) {
    attempt.end = AttemptEnd::Failed;
    attempt.error = std::move(*failure);
    return attempt;
  }
  std::unique_ptr<LLMStream> stream = std::move(std::get<std::unique_ptr<LLMStream>>(start));

  StreamWatch watch;
  watch.last_chunk_at = attempt.started_at;
  // In wrap-up only the wrap timer runs, with a fixed allowance. Otherwise the soft timer gets
  // what is left of the soft time-out. Example: soft 60000 ms with 59990 ms elapsed leaves 10,
  // which is raised to 50.
  if (wrap_up_active_) {
    if (cfg_.wrap_up_tool_timeout_ms) {
      watch.timer = StreamWatch::Timer::Wrap;
      watch.allowance_ms = std::max(*cfg_.wrap_up_tool_timeout_ms, kMinStreamTimerMs);
    }
  } else if (cfg_.soft_timeout_ms) {
    watch.timer = StreamWatch::Timer::Soft;
    const std::uint64_t elapsed = ms_since(turn_start_);
    const std::uint64_t left = elapsed >= *cfg_.soft_timeout_ms ? 0 : *cfg_.soft_timeout_ms - elapsed;
    watch.allowance_ms = std::max(left, kMinStreamTimerMs);
  }

  std::optional<AttemptEnd> end;
  // A null stream reads no items and ends as Completed with an empty reply.
  if (stream) end = stream_timer_expired(attempt, watch);
  if (stream && !end) {
    for (;;) {
      StreamItem item = stream->next();
      if (std::holds_alternative<StreamEnd>(item)) break;
      if (auto* failure = std::get_if<LLMError>(&item)) {
        attempt.end = AttemptEnd::Failed;
        attempt.error = std::move(*failure);
        return attempt;
      }
      end = handle_chunk(attempt, watch, std::get<LLMStreamChunk>(item));
      if (end) break;
      // The timer is checked only between chunks, so a provider that stalls inside next() is not
      // cut by it.
      end = stream_timer_expired(attempt, watch);
      if (end) break;
    }
  }
  attempt.end = end.value_or(AttemptEnd::Completed);

  emit(events::llm_response(round_index_, number, ms_since(attempt.started_at), ctx_.last_prompt_tokens,
                            ctx_.last_cached_prompt_tokens, attempt.end == AttemptEnd::Cancelled));
  // Only an attempt with no tool call and no loop idle cut adds its characters to the carried
  // count.
  if (!watch.cut_for_idling && attempt.reply.tool_calls.empty())
    ctx_.reasoning_since_progress = saturating_add(ctx_.reasoning_since_progress, watch.chars);
  return attempt;
}

bool Turn::wait_before_retry(std::uint64_t delay_ms) {
  // Caps the delay at 2^40 ms so that adding it to now cannot overflow the time point.
  const TimePoint deadline =
      clock_.now() + std::chrono::milliseconds(std::min<std::uint64_t>(delay_ms, 1ull << 40));
  for (;;) {
    if (poll(false).cancel) return false;
    const TimePoint now = clock_.now();
    if (now >= deadline) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Sleeps at most one tick and polls for a cancel between sleeps. ceil makes a remainder below
    // a millisecond sleep 1 ms rather than 0.
    sleep_ms(std::min<std::uint64_t>(static_cast<std::uint64_t>(left), kTickMs));
  }
}

Flow Turn::cancel_after_reply(const Reply& reply) {
  append_unanswered_reply(reply);
  observe_history();
  emit_completion(round_index_, "cancelled", reply.text, 1.0, reply.tool_calls, "cancelled", kCancelledReason);
  return Flow::EndTurn;
}

AfterIdleCut Turn::idle_cut_handling(const Attempt& attempt) {
  const IdleCut& cut = *attempt.idle_cut;
  // The notice goes in only once per transcript; it is found by its marker in any message's text.
  const bool has_notice = std::any_of(transcript.begin(), transcript.end(), [](const LLMMessage& m) {
    return joined_text(m).find(texts::kIdleCutMarker) != std::string::npos;
  });
  if (!has_notice) append_text("user", std::string(texts::kIdleCutNotice));
  emit(events::hook_idle_cut(cut.trigger, cut.chars, cut.stale_chars, round_index_));
  const bool was_wrap_up = wrap_up_active_;
  ++idle_cuts_;
  // The second idle cut of a turn switches on wrap-up, just as a soft time-out does.
  if (idle_cuts_ >= 2 && !wrap_up_active_) {
    enter_wrap_up_with_notice();
    emit_soft_timeout();
  }
  // The cut counts as a wrap-up tool round only if wrap-up was already active before this cut.
  if (was_wrap_up) ++wrap_up_tool_rounds_;
  // Carrying on treats the cut reply as finished: its tool calls run, or it becomes the final
  // answer. That happens in wrap-up when tools are withheld or would be dropped, and on the turn's
  // first cut if no visible text was written. Otherwise the partial text is kept and a new round
  // asks again.
  const bool carry_on =
      (wrap_up_active_ &&
       (!cfg_.wrap_up_keeps_tools ||
        (wrap_up_tool_rounds_ >= cfg_.wrap_up_max_tool_rounds && loop_.hooks->wrap_up_may_drop_tools()))) ||
      (idle_cuts_ == 1 && is_blank(attempt.reply.text));
  if (carry_on) {
    observe_history();
    return AfterIdleCut::CarryOn;
  }
  append_partial_reply(attempt.reply);
  observe_history();
  ++round_index_;
  return AfterIdleCut::NextRound;
}

Flow Turn::model_round() {
  for (std::uint32_t number = 1;; ++number) {
    Attempt attempt = run_attempt(number);
    if (attempt.end != AttemptEnd::Failed) return after_reply(attempt);

    const LLMError& error = *attempt.error;
    const std::string_view kind_text = llm_error_kind_text(error.kind);
    emit(events::llm_failure(round_index_, number, ms_since(attempt.started_at), error.message, kind_text));
    // The hook decides between a retry, which may rewrite the transcript, and giving up.
    RequestErrorDecision decision = loop_.hooks->on_request_error(error, transcript, round_index_);
    if (auto* retry = std::get_if<RetryRequest>(&decision)) {
      const bool compacted = retry->rewrite.has_value();
      if (compacted) {
        transcript = std::move(*retry->rewrite);
        observe_history();
      }
      emit(events::hook_retry(retry->reason.empty() ? error.message : retry->reason, retry->delay_ms, compacted,
                              round_index_));
      // A restart event is emitted only when the failed attempt had already streamed text or
      // reasoning.
      if (!attempt.reply.text.empty() || !attempt.reply.reasoning.empty())
        emit(events::stream_restart(round_index_, number));
      // A cancel during the wait ends the turn, keeping what the failed attempt produced.
      if (!wait_before_retry(retry->delay_ms)) return cancel_after_reply(attempt.reply);
      continue;
    }
    const std::string& hook_reason = std::get<GiveUp>(decision).reason;
    const std::string give_up = hook_reason.empty() ? "llm stream error: " + error.message : hook_reason;
    emit(events::stream_error(error, round_index_, number));
    append_unanswered_reply(attempt.reply);
    observe_history();
    emit_completion(round_index_, "stop", attempt.reply.text, 0.9, attempt.reply.tool_calls, "failed", give_up);
    return Flow::EndTurn;
  }
}

// Dispatch after a stream that did not fail.
Flow Turn::after_reply(Attempt& attempt) {
  Reply& reply = attempt.reply;
  switch (attempt.end) {
    // Any tool calls of a soft-cut reply are dropped, and the next round runs in wrap-up.
    case AttemptEnd::SoftCut:
      append_partial_reply(reply);
      if (!wrap_up_active_) {
        enter_wrap_up_with_notice();
        emit_soft_timeout();
      }
      observe_history();
      ++round_index_;
      return Flow::Continue;
    case AttemptEnd::WrapCut:
      // A cut reply that asks for tools still gets them, unless they were withheld.
      if (!reply.tool_calls.empty() || tools_withheld_) break;
      append_partial_reply(reply);
      observe_history();
      // A wrap-cut reply with neither tool calls nor withheld tools uses up one wrap-up tool
      // round.
      ++wrap_up_tool_rounds_;
      ++round_index_;
      return Flow::Continue;
    case AttemptEnd::IdleCut:
      if (idle_cut_handling(attempt) == AfterIdleCut::NextRound) return Flow::Continue;
      break;
    case AttemptEnd::BudgetExceeded:
      // handle_chunk has already emitted the completion, so only the transcript is settled here.
      append_unanswered_reply(reply);
      observe_history();
      return Flow::EndTurn;
    case AttemptEnd::Cancelled:
      return cancel_after_reply(reply);
    case AttemptEnd::Completed:
    // model_round handles Failed before it calls after_reply; the label keeps the switch complete.
    case AttemptEnd::Failed:
      break;
  }
  // A last poll after the stream; a cancel here keeps the text but runs no tools.
  if (poll(false).cancel) return cancel_after_reply(reply);
  // With tools withheld, any tool calls are discarded, so the reply goes to final_answer.
  if (tools_withheld_) reply.tool_calls.clear();
  if (!reply.tool_calls.empty()) return tool_round(reply);
  return final_answer(reply);
}

// ===== final answer and completion interventions ==================================

Flow Turn::final_answer(const Reply& reply) {
  const std::string& text = reply.text;
  const bool has_text = !is_blank(text);
  std::string status = has_text ? "completed" : "failed";
  std::string reason = has_text ? "assistant produced final response with no pending tools"
                                : "no tool calls and no final response";
  double confidence = has_text ? 0.85 : 0.75;
  // A status set when round_limit narrated replaces the default status and reason, with confidence
  // 1.0.
  if (pending_final_status_) {
    status = pending_final_status_->first;
    reason = pending_final_status_->second;
    confidence = 1.0;
  }
  // In wrap-up, a reply with text and no tools on offer is accepted without asking the hook.
  const bool skip_hook = wrap_up_active_ && has_text && (!cfg_.wrap_up_keeps_tools || tools_withheld_);
  bool accept = skip_hook;
  if (completion_redos_ >= kCompletionRedoBudget) {
    emit(events::hook_action("before_completion", "budget_exhausted",
                             "completion redo budget (" + std::to_string(kCompletionRedoBudget) +
                                 ") exhausted; accepting draft",
                             round_index_));
    accept = true;
  }
  if (!accept) {
    CompletionDraft draft{status, reason, text, round_index_, false, ctx_.tool_calls_used,
                          ctx_.tool_successes};
    HookAction action = loop_.hooks->before_completion(draft);
    if (auto* retry = std::get_if<HookRetry>(&action)) {
      ++completion_redos_;
      // On a retry the draft text stays as the assistant's, and the hook's message follows as a
      // user message.
      if (has_text) append_text("assistant", text);
      append_text("user", std::move(retry->message));
      const std::string retry_reason = retry->reason.empty() ? "before_completion retry" : retry->reason;
      emit(events::hook_action("before_completion", "retry", retry_reason, round_index_));
      emit(events::discipline_retry(round_index_, retry_reason, ms_since(round_start_)));
      return Flow::Continue;
    }
    if (auto* narrate = std::get_if<HookNarrate>(&action)) {
      start_narration(std::move(narrate->message), std::move(narrate->reason));
      return Flow::Continue;
    }
  }
  // A blank answer adds no message, but the completion is still emitted, with status failed unless
  // a pending status overrides it.
  if (has_text) {
    LLMMessage message = LLMMessage::text("assistant", text);
    if (!reply.reasoning.empty()) message.reasoning = reply.reasoning;
    if (!reply.reasoning_details.empty()) message.reasoning_details = Json(reply.reasoning_details);
    transcript.push_back(std::move(message));
  }
  observe_history();
  emit_completion(round_index_, "stop", text, confidence, {}, status, reason);
  return Flow::EndTurn;
}

// ===== tool round: scheduling and execution =======================================

std::optional<std::uint64_t> Turn::round_tool_timeout() const {
  // Takes the smallest of the tool time-out, the wrap-up time-out (in wrap-up only) and what
  // remains of the hard cap. The hard cap applies even outside wrap-up. Example: tool 300000 and
  // cap 120000 with 119500 ms elapsed gives 500. Once the cap has passed the time-out is 1 ms.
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
  // The keys persist for the whole turn, so a call repeating any earlier call of the turn is
  // flagged, whether in the same reply or a later round.
  if (!cfg_.tool_dedup) return flags;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (loop_.executor->dedup_exempt(calls[i])) continue;
    std::string key = calls[i].name;
    key += ':';
    // Canonical JSON makes argument objects that differ only in key order give the same key.
    append_json(key, canonicalize_json(calls[i].arguments), JsonStyle::Compact);
    flags[i] = !dedup_keys_.insert(std::move(key)).second;
  }
  return flags;
}

// A call asking the user waits as long as the user takes.
ToolJob tool_job(const ToolCall& call, std::optional<std::uint64_t> timeout) {
  // Every other call gets the round's time-out.
  return ToolJob{call, call.name == "ask_user" ? std::nullopt : timeout};
}

ToolOutcome Turn::run_single(const ToolCall& call, std::optional<std::uint64_t> timeout) {
  const ToolJob job[] = {tool_job(call, timeout)};
  return std::move(execute_calls(run_time_, clock_, jobs_, loop_.executor, job).front());
}

std::vector<ToolOutcome> Turn::run_batches(const std::vector<ToolCall>& calls, const std::vector<bool>& dup,
                                           std::optional<std::uint64_t> timeout) {
  std::vector<ToolOutcome> outcomes(calls.size());
  std::size_t i = 0;
  std::vector<ToolJob> batch;
  std::vector<std::size_t> positions;
  // A maximal run of consecutive concurrency-safe calls forms one batch, and an unsafe call is a
  // batch of its own. Example: safe, safe, unsafe, safe gives the batches [0,1], [2] and [3].
  while (i < calls.size()) {
    std::size_t end = i + 1;
    if (loop_.executor->concurrency_safe(calls[i]))
      while (end < calls.size() && loop_.executor->concurrency_safe(calls[end])) ++end;
    // Start events for the whole batch, duplicates included, go out before any of it runs.
    for (std::size_t k = i; k < end; ++k) emit(events::tool_call_start(calls[k], round_index_));
    batch.clear();
    positions.clear();
    for (std::size_t k = i; k < end; ++k) {
      if (dup[k]) {
        // A duplicate gets duplicate_tool_result with a zero duration and never reaches the
        // executor.
        outcomes[k] = ToolOutcome{duplicate_tool_result(calls[k]), 0, true};
      } else {
        batch.push_back(tool_job(calls[k], timeout));
        positions.push_back(k);
      }
    }
    if (!batch.empty()) {
      std::vector<ToolOutcome> ran = execute_calls(run_time_, clock_, jobs_, loop_.executor, batch);
      for (std::size_t j = 0; j < ran.size(); ++j) outcomes[positions[j]] = std::move(ran[j]);
    }
    // A terminal result or an approval abort anywhere in the batch stops the later batches.
    bool barrier = false;
    for (std::size_t k = i; k < end; ++k) {
      if (const auto* result = std::get_if<ToolResult>(&outcomes[k].value)) {
        if (result->terminal) barrier = true;
      } else if (std::get<ToolExecError>(outcomes[k].value).text.starts_with(kApprovalAbortPrefix)) {
        barrier = true;
      }
    }
    // Cancel and interrupt are checked between batches, and the whole current batch always
    // finishes first.
    const RoundControl control = poll(false);
    i = end;
    if (barrier || control.cancel || control.interrupt) break;
  }
  // Calls never reached get the barrier skip result with a zero duration; tool_round settles them
  // later.
  for (; i < calls.size(); ++i)
    outcomes[i] = ToolOutcome{failed_result(std::string(texts::kSkipBarrier)), 0, false};
  return outcomes;
}

// ===== tool round: results and stop conditions ====================================

// Keeps an image the result carries for the round's read-image message and answers the
// result without it.
ToolResult Turn::take_image(const ToolCall& call, ToolResult result) {
  // The label is the result's path when it has one, otherwise the tool's name.
  if (!result.data || !result.data->is_object()) return result;
  const std::string* path = string_member(result.data, "path");
  std::string label = path ? *path : call.name;
  std::optional<Json> image = swap_remove(*result.data, "_image");
  if (!image || !image->is_object()) return result;
  auto b64 = image->find("b64");
  // By this point swap_remove has already taken _image out of the data, even when the image is
  // then not kept.
  if (b64 == image->end() || !b64->is_string() || b64->get_ref<const std::string&>().empty()) return result;
  auto media = image->find("media_type");
  std::string media_type = media != image->end() && media->is_string() ? media->get<std::string>() : "image/png";
  (*result.data)["pixels"] = "attached";
  read_images_.push_back({std::move(label), b64->get<std::string>(), std::move(media_type)});
  return result;
}

void Turn::append_read_images() {
  if (read_images_.empty()) return;
  LLMMessage message;
  message.role = "user";
  message.content.emplace_back(TextPart{std::string(texts::kReadImagesIntro)});
  // At most four images go into the message; any beyond that are dropped. Each image is preceded
  // by a text part with its label.
  for (std::size_t i = 0; i < read_images_.size() && i < 4; ++i) {
    ReadImage& image = read_images_[i];
    message.content.emplace_back(TextPart{image.label.empty() ? std::string("\n") : "\n" + image.label + ":"});
    message.content.emplace_back(ImagePart{std::move(image.data), std::move(image.media_type)});
  }
  transcript.push_back(std::move(message));
}

// Reports a processed call and appends its tool message; the content is written once for
// both.
void Turn::report_result(const ToolCall& call, const ToolResult& result, std::uint64_t duration_ms,
                         events::ResultReport report) {
  std::string content = result.result_content();
  emit(events::tool_call_result(call, result, content, duration_ms, report));
  transcript.push_back(LLMMessage::tool(call, std::move(content)));
}

Flow Turn::tool_round(Reply& reply) {
  // The assistant message of the reply.
  {
    // The assistant message with the tool calls goes in before any of their tool messages.
    LLMMessage message = LLMMessage::text("assistant", reply.text);
    message.tool_calls = reply.tool_calls;
    if (!reply.reasoning.empty()) message.reasoning = reply.reasoning;
    if (!reply.reasoning_details.empty()) message.reasoning_details = Json(reply.reasoning_details);
    transcript.push_back(std::move(message));
  }
  // Images and narration are per round; leftovers from an earlier round are cleared.
  read_images_.clear();
  pending_narration_.reset();
  const std::vector<ToolCall>& calls = reply.tool_calls;
  const std::vector<bool> dup = duplicate_flags(calls);
  const std::optional<std::uint64_t> timeout = round_tool_timeout();

  // Batches run only when parallel tools are on and at least one call is concurrency-safe.
  // Otherwise each call runs alone inside the loop below, with a poll after each one.
  bool batch_mode = false;
  if (cfg_.parallel_tools)
    for (const ToolCall& call : calls)
      if (loop_.executor->concurrency_safe(call)) {
        batch_mode = true;
        break;
      }
  std::vector<ToolOutcome> outcomes;
  if (batch_mode) outcomes = run_batches(calls, dup, timeout);

  // Turns an execution error into a failed result; it moves the outcome out, so each entry is read
  // once.
  auto entry_result = [&](std::size_t j) {
    ToolOutcome& entry = outcomes[j];
    if (auto* error = std::get_if<ToolExecError>(&entry.value)) return failed_result(std::move(error->text));
    return std::move(std::get<ToolResult>(entry.value));
  };

  // Settles the calls after `current` once the turn stops at an approval abort, a
  // cancel or an interrupt.
  auto drain_skipped = [&](std::size_t current, StopKind stop) {
    const std::string_view skip = stop == StopKind::Approval ? texts::kSkipApproval
                                  : stop == StopKind::Cancel ? texts::kSkipCancel
                                                             : texts::kSkipInterrupt;
    const std::string_view short_reason = stop == StopKind::Approval ? "approval aborted"
                                          : stop == StopKind::Cancel ? "cancelled"
                                                                     : "interrupted by steer";
    for (std::size_t j = current + 1; j < calls.size(); ++j) {
      // In batch mode the later calls already have outcomes, which may be barrier skips from
      // run_batches. Otherwise they get this stop's skip text.
      ToolResult result = batch_mode ? entry_result(j) : failed_result(std::string(skip));
      transcript.push_back(LLMMessage::tool(calls[j], result));
      emit(events::tool_error(calls[j], result.error ? std::string_view(*result.error) : short_reason));
    }
  };

  // Settles the calls after `current` once a terminal result (or a narrated tool-error
  // stop) ends the processing of the round.
  auto drain_after_terminal = [&](std::size_t current, std::string_view skip_text,
                                  std::string_view event_text) {
    for (std::size_t j = current + 1; j < calls.size(); ++j) {
      // In batch mode calls that already ran still count and are reported in full after the post
      // hook; take_image does not run for them.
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
        std::string content = result.result_content();
        transcript.push_back(LLMMessage::tool(calls[j], content));
        emit(events::tool_call_result(calls[j], result, content, duration, events::ResultReport::WholeAsPreview));
        continue;
      }
      ToolResult result = batch_mode ? entry_result(j) : failed_result(std::string(skip_text));
      transcript.push_back(LLMMessage::tool(calls[j], result));
      emit(events::tool_error(calls[j], event_text));
    }
  };

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    bool approval = false;
    ToolOutcome outcome;
    TimePoint call_start;
    // In batch mode the outcome already exists, so call_start is taken just before it is
    // processed.
    if (batch_mode) {
      call_start = clock_.now();
      outcome = std::move(outcomes[i]);
    } else {
      emit(events::tool_call_start(call, round_index_));
      call_start = clock_.now();
      outcome = dup[i] ? ToolOutcome{duplicate_tool_result(call), 0, true} : run_single(call, timeout);
    }
    ToolResult result;
    std::uint64_t duration = outcome.duration_ms;
    if (auto* error = std::get_if<ToolExecError>(&outcome.value)) {
      std::string text = std::move(error->text);
      // The approval prefix is stripped before the text is reported and stored.
      if (text.starts_with(kApprovalAbortPrefix)) {
        approval = true;
        text.erase(0, kApprovalAbortPrefix.size());
      }
      emit(events::tool_error(call, text));
      result = failed_result(std::move(text));
      // For an execution error the duration is measured from call_start, not taken from the
      // outcome.
      duration = ms_since(call_start);
    } else {
      result = std::move(std::get<ToolResult>(outcome.value));
    }

    // The counters use success as it was before the post hook, so a hook that changes success does
    // not change them.
    if (result.success) {
      ++ctx_.tool_successes;
      ctx_.consecutive_tool_errors = 0;
    } else {
      ++ctx_.consecutive_tool_errors;
    }
    observe_context();
    // The image is removed before the hook sees the result.
    result = loop_.hooks->post_tool_result(call, take_image(call, std::move(result)));
    bool progress = result.success;
    if (result.data && result.data->is_object()) {
      // The progress marker is removed from the data before it is reported. A non-boolean marker
      // falls back to success.
      if (std::optional<Json> marker = swap_remove(*result.data, "_nativeMadeProgress"))
        progress = marker->is_boolean() ? marker->get<bool>() : result.success;
    }
    // Progress resets the count that drives the no_progress idle cut.
    if (progress) ctx_.reasoning_since_progress = 0;
    ++ctx_.tool_calls_used;
    report_result(call, result, duration,
                  cfg_.persist_tool_results ? events::ResultReport::PreviewAndContent : events::ResultReport::Preview);

    // A terminal result ends the turn with the status from its data, or completed if it has none.
    if (result.terminal) {
      const std::string* terminal_status = string_member(result.data, "terminal_status");
      const std::string status = terminal_status ? *terminal_status : "completed";
      drain_after_terminal(i, texts::kSkipTerminal, "terminal tool ended turn");
      observe_history();
      emit_completion(round_index_, "tool_calls", reply.text, 1.0, calls, status, "terminal tool ended turn");
      return Flow::EndTurn;
    }
    const RoundControl control = poll(false);
    // An approval abort takes precedence over a cancel or an interrupt from the same poll.
    if (approval) {
      drain_skipped(i, StopKind::Approval);
      observe_history();
      const std::string reason =
          "approval aborted: " + (result.error ? *result.error : std::string("approval aborted"));
      emit_completion(round_index_, "tool_calls", reply.text, 1.0, calls, "failed", reason);
      return Flow::EndTurn;
    }
    if (control.cancel) {
      drain_skipped(i, StopKind::Cancel);
      observe_history();
      emit_completion(round_index_, "tool_calls", reply.text, 1.0, calls, "cancelled", kCancelledReason);
      return Flow::EndTurn;
    }
    // An interrupt ends the round early; its steers are read at the next round's top, and the
    // error streak starts again.
    if (control.interrupt) {
      drain_skipped(i, StopKind::Interrupt);
      ctx_.consecutive_tool_errors = 0;
      break;
    }
    if (ctx_.consecutive_tool_errors >= cfg_.max_tool_errors) {
      // Narration is offered only outside wrap-up, with no reply text, while the redo budget
      // lasts.
      if (!wrap_up_active_ && is_blank(reply.text) && completion_redos_ < kCompletionRedoBudget) {
        CompletionDraft draft{"failed", "terminal with no natural-language content", reply.text,
                              round_index_, true, ctx_.tool_calls_used, ctx_.tool_successes};
        HookAction action = loop_.hooks->before_completion(draft);
        if (auto* narrate = std::get_if<HookNarrate>(&action)) {
          drain_after_terminal(i, texts::kSkipToolErrors, texts::kSkipToolErrors);
          // The narration waits for the end of the round, so that every tool message precedes it.
          pending_narration_.emplace(std::move(narrate->message), std::move(narrate->reason));
          break;
        }
      }
      emit_completion(round_index_, "tool_calls", reply.text, 0.9, calls, "failed",
                      "too many consecutive tool errors");
      return Flow::EndTurn;
    }
  }

  // End of a round that did not end the turn.
  if (pending_narration_) {
    start_narration(std::move(pending_narration_->first), std::move(pending_narration_->second));
    ctx_.consecutive_tool_errors = 0;
    pending_narration_.reset();
  }
  // Attaching images after every tool message keeps tool answers adjacent to their calls.
  append_read_images();
  observe_history();
  emit(events::tool_round_complete(round_index_, calls.size(), ctx_, ms_since(round_start_)));
  emit_completion(round_index_, "tool_calls", reply.text, 0.7, calls, "executing",
                  "tool observations were produced; continue");
  // Only tool rounds run in wrap-up use up the wrap-up tool-round allowance.
  if (wrap_up_active_) ++wrap_up_tool_rounds_;
  ++round_index_;
  return Flow::Continue;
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

// Rvalue-qualified, so builders chain on a temporary and hand the same state along.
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

std::expected<void, EngineFault> CoreLoop::run_emitting(std::vector<LLMMessage> messages, EmitFn emit) {
  // The messages are stored unchanged in history, so the caller can take them back after the
  // fault.
  if (!state_->provider || !state_->executor) {
    state_->history = std::move(messages);
    return std::unexpected(EngineFault{"turn engine built without a provider or an executor"});
  }
  std::expected<RunTime, std::string> run_time = RunTime::create();
  if (!run_time) {
    state_->history = std::move(messages);
    return std::unexpected(EngineFault{std::move(run_time.error()), EngineFault::Kind::RuntimeUnavailable});
  }
  std::expected<void, EngineFault> outcome;
  auto jobs = std::make_shared<TurnJobs>();
  {
    // The scope ends the Turn before wait_all, while the run time is still alive.
    Turn turn(*state_, emit, *run_time, jobs, std::move(messages));
    try {
      turn.run();
    } catch (const std::exception& e) {
      outcome = std::unexpected(EngineFault{e.what()});
    } catch (...) {
      outcome = std::unexpected(EngineFault{"unknown internal fault"});
    }
    // The transcript is kept even when run threw, so history shows how far the turn got.
    state_->history = std::move(turn.transcript);
  }
  // Every execution the turn started has returned before the turn does, also those
  // abandoned at their time-out; their wake-ups may still post into the run time, which
  // lives until after this wait.
  jobs->wait_all();
  return outcome;
}

// ===== helpers ====================================================================

void compact_tool_history(std::vector<LLMMessage>& transcript) {
  // Keeps the last four tool messages intact and folds all earlier ones. Example: with six tool
  // messages the first two are folded; with fewer than five nothing changes.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < transcript.size(); ++i)
    if (transcript[i].role == "tool") positions.push_back(i);
  if (positions.size() < 5) return;
  for (std::size_t k = 0; k + 4 < positions.size(); ++k) {
    LLMMessage& message = transcript[positions[k]];
    message.content.clear();
    message.content.emplace_back(TextPart{texts::folded_tool_output(message.name ? *message.name : "tool")});
  }
}

// Rebuilds objects with their members in key order, recursively and inside arrays too. Two values
// that differ only in member order come out equal.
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

}  // namespace ostine::agent
