// A failed model request, as the provider reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostine::agent {

enum class LLMErrorKind {
  Transport,
  RateLimit,
  ContextOverflow,
  Auth,
  InvalidRequest,
  Server,
  Unknown,
};

/// "transport", "rate_limit", "context_overflow", "auth", "invalid_request", "server",
/// "unknown": the text events and callbacks carry.
std::string_view llm_error_kind_text(LLMErrorKind kind);

/// The kind named by `text` (exact match); Unknown for any other text.
LLMErrorKind llm_error_kind_from_text(std::string_view text);

struct LLMError {
  LLMErrorKind kind = LLMErrorKind::Unknown;
  std::string message;
  std::optional<std::uint16_t> status_code;
  std::optional<std::uint64_t> retry_after_ms;
  std::optional<std::string> provider;
  std::optional<std::string> proxy;
  bool operator==(const LLMError&) const = default;
};

}  // namespace ostine::agent
