/*
 * Maps each LLMErrorKind to the lowercase text that events and callbacks carry, and maps that text
 * back by exact match, so each named kind survives the round trip.
 */
#include "errors.h"

namespace ostine::agent {

std::string_view llm_error_kind_text(LLMErrorKind kind) {
  switch (kind) {
    case LLMErrorKind::Transport: return "transport";
    case LLMErrorKind::RateLimit: return "rate_limit";
    case LLMErrorKind::ContextOverflow: return "context_overflow";
    case LLMErrorKind::Auth: return "auth";
    case LLMErrorKind::InvalidRequest: return "invalid_request";
    case LLMErrorKind::Server: return "server";
    // Unknown leaves the switch to share the fallback below, which also answers any value outside
    // the enumerators.
    case LLMErrorKind::Unknown: break;
  }
  return "unknown";
}

LLMErrorKind llm_error_kind_from_text(std::string_view text) {
  // Unknown is left out of the search, so "unknown", like any unmatched text, reaches the final
  // return.
  for (auto kind : {LLMErrorKind::Transport, LLMErrorKind::RateLimit,
                    LLMErrorKind::ContextOverflow, LLMErrorKind::Auth,
                    LLMErrorKind::InvalidRequest, LLMErrorKind::Server})
    if (llm_error_kind_text(kind) == text) return kind;
  return LLMErrorKind::Unknown;
}

}  // namespace ostine::agent
