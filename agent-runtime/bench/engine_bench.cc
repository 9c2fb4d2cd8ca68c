// Cost of the turn engine itself, with in-process scripted roles and a no-op event sink.
//
//   stream/N         one round of N content deltas: time per chunk (events built and
//                    emitted, text accumulated) should stay flat as N grows;
//   tool_rounds/0    50 rounds of 8 concurrency-safe no-op tool calls: time per round and
//                    per call (scheduling, worker hand-off, results, events, messages);
//   tool_rounds/1    the same with every later round's calls answered as duplicates: the
//                    loop's own per-call work without the hand-off between threads;
//   waiting_tools/P  16 calls that each wait 20 ms, half of them concurrency-safe, in
//                    pattern P (0: 8 safe then 8 unsafe = 9 batches; 1: alternating = 16
//                    batches): wall time should be close to batches x 20 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "engine.h"

namespace ostine::agent {
namespace {

class ChunkStream final : public LLMStream {
 public:
  explicit ChunkStream(std::size_t count) : left_(count) {}
  StreamItem next() override {
    if (left_ == 0) return StreamEnd{};
    --left_;
    LLMStreamChunk chunk;
    chunk.content_delta = "tok ";
    return chunk;
  }

 private:
  std::size_t left_;
};

class ChunkProvider final : public LLMProvider {
 public:
  explicit ChunkProvider(std::size_t count) : count_(count) {}
  StreamStart stream_with_options(const std::vector<LLMMessage>&, const StreamOptions&) override {
    return std::make_unique<ChunkStream>(count_);
  }
  std::string model() const override { return "bench"; }

 private:
  std::size_t count_;
};

// Answers `rounds` replies of `calls` tool calls each, then a final answer.
class ToolCallProvider final : public LLMProvider {
 public:
  ToolCallProvider(int rounds, int calls) : rounds_(rounds), calls_(calls) {}
  StreamStart stream_with_options(const std::vector<LLMMessage>&, const StreamOptions&) override {
    std::vector<LLMStreamChunk> chunks;
    if (served_ < rounds_) {
      for (int i = 0; i < calls_; ++i) {
        LLMStreamChunk chunk;
        chunk.tool_call_delta = ToolCall{std::to_string(served_) + "-" + std::to_string(i),
                                         i % 2 == 0 || !alternate ? "safe" : "unsafe",
                                         Json{{"round", repeat_calls ? 0 : served_}, {"call", i}}};
        if (!alternate && i >= calls_ / 2 && calls_ == 16) chunk.tool_call_delta->name = "unsafe";
        if (!alternate && i < calls_ / 2 && calls_ == 16) chunk.tool_call_delta->name = "safe";
        chunks.push_back(std::move(chunk));
      }
    } else {
      LLMStreamChunk chunk;
      chunk.content_delta = "done";
      chunks.push_back(std::move(chunk));
    }
    ++served_;
    return std::make_unique<ListStream>(std::move(chunks));
  }
  std::string model() const override { return "bench"; }
  bool alternate = false;
  bool repeat_calls = false;  // every round repeats round 0's calls: answered as duplicates

 private:
  class ListStream final : public LLMStream {
   public:
    explicit ListStream(std::vector<LLMStreamChunk> chunks) : chunks_(std::move(chunks)) {}
    StreamItem next() override {
      if (index_ == chunks_.size()) return StreamEnd{};
      return std::move(chunks_[index_++]);
    }

   private:
    std::vector<LLMStreamChunk> chunks_;
    std::size_t index_ = 0;
  };
  int rounds_;
  int calls_;
  int served_ = 0;
};

class BenchExecutor final : public ToolExecutor {
 public:
  explicit BenchExecutor(std::chrono::milliseconds wait, bool all_safe) : wait_(wait), all_safe_(all_safe) {}
  ToolExecOutcome execute(const ToolCall&) override {
    if (wait_.count() > 0) std::this_thread::sleep_for(wait_);
    ToolResult result;
    result.success = true;
    return result;
  }
  bool dedup_exempt(const ToolCall&) override { return false; }
  bool concurrency_safe(const ToolCall& call) override { return all_safe_ || call.name == "safe"; }

 private:
  std::chrono::milliseconds wait_;
  bool all_safe_;
};

void stream(benchmark::State& state) {
  const auto chunks = static_cast<std::size_t>(state.range(0));
  auto executor = std::make_shared<BenchExecutor>(std::chrono::milliseconds(0), true);
  for (auto _ : state) {
    CoreLoop loop(LoopConfig{}, std::make_shared<ChunkProvider>(chunks), executor);
    auto fault = loop.run_emitting({LLMMessage::text("user", "go")}, [](LoopEvent event) {
      benchmark::DoNotOptimize(event.data);
    });
    benchmark::DoNotOptimize(fault);
  }
  // Seconds per chunk, printed with an SI suffix (n = nanoseconds).
  state.counters["per_chunk"] = benchmark::Counter(
      static_cast<double>(chunks) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(stream)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Arg 0: every call runs on a worker. Arg 1: after the first round every call repeats an
// earlier one and is answered as a duplicate without a worker, which leaves the loop's own
// per-call work (keys, events, hook, messages) without the hand-off between threads.
void tool_rounds(benchmark::State& state) {
  constexpr int kRounds = 50;
  constexpr int kCalls = 8;
  auto executor = std::make_shared<BenchExecutor>(std::chrono::milliseconds(0), true);
  LoopConfig config;
  config.max_rounds = 1000;
  config.max_tool_errors = 1000000;
  for (auto _ : state) {
    auto provider = std::make_shared<ToolCallProvider>(kRounds, kCalls);
    provider->repeat_calls = state.range(0) == 1;
    CoreLoop loop(config, provider, executor);
    auto fault = loop.run_emitting({LLMMessage::text("user", "go")}, [](LoopEvent event) {
      benchmark::DoNotOptimize(event.data);
    });
    benchmark::DoNotOptimize(fault);
  }
  const double iterations = static_cast<double>(state.iterations());
  // Seconds per round and per call, printed with an SI suffix (u = microseconds).
  state.counters["per_round"] =
      benchmark::Counter(kRounds * iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_call"] =
      benchmark::Counter(kRounds * kCalls * iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(tool_rounds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void waiting_tools(benchmark::State& state) {
  const bool alternate = state.range(0) == 1;
  auto executor = std::make_shared<BenchExecutor>(std::chrono::milliseconds(20), false);
  for (auto _ : state) {
    auto provider = std::make_shared<ToolCallProvider>(1, 16);
    provider->alternate = alternate;
    CoreLoop loop(LoopConfig{}, provider, executor);
    auto fault = loop.run_emitting({LLMMessage::text("user", "go")}, [](LoopEvent) {});
    benchmark::DoNotOptimize(fault);
  }
  state.counters["batches"] = alternate ? 16 : 9;
}
BENCHMARK(waiting_tools)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostine::agent

BENCHMARK_MAIN();
