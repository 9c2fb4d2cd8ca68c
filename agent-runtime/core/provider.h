// The model-provider role of the turn engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors.h"
#include "types.h"

namespace ostine::agent {

/// What accompanies one model request.
struct StreamOptions {
  /// The turn's tool definitions, or empty when tools are withheld this round.
  std::vector<Json> tools;
  /// The tool choice asked for by this round's pre-step decision.
  std::optional<std::string> tool_choice;
};

/// The stream has no more items.
struct StreamEnd {
  bool operator==(const StreamEnd&) const = default;
};

/// One item of a reply stream: a chunk, a failure (nothing after it is read) or the end.
using StreamItem = std::variant<LLMStreamChunk, LLMError, StreamEnd>;

/// A reply stream, pulled item by item on the turn's thread. `next` may block: the turn
/// does nothing else while it runs, so the loop's stream timers and host polls take
/// effect between items. The loop stops pulling after an `LLMError` or `StreamEnd`, or
/// when it cuts the reply short; it then destroys the stream without telling anyone.
class LLMStream {
 public:
  virtual ~LLMStream() = default;
  virtual StreamItem next() = 0;
};

/// Either the opened stream or the failure of the request itself.
using StreamStart = std::variant<std::unique_ptr<LLMStream>, LLMError>;

class LLMProvider {
 public:
  virtual ~LLMProvider() = default;

  /// Starts one request attempt with the whole current transcript. Called on the
  /// turn's thread; may block.
  virtual StreamStart stream_with_options(const std::vector<LLMMessage>& transcript,
                                          const StreamOptions& options) = 0;

  /// The model text, reported by `stage_start`.
  virtual std::string model() const = 0;
};

}  // namespace ostine::agent
