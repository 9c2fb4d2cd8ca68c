#pragma once

#include <cstddef>
#include <string_view>

#include "context.h"

namespace appctx {

inline constexpr std::string_view kContextThreadName = "generated wexel context creation";
inline constexpr std::size_t kContextThreadStackSize = 8u * 1024u * 1024u;

using ContextBuilder = ApplicationContext (*)(EmbeddedAssets);

/// Runs `builder` once on a thread named kContextThreadName with an 8 MiB stack and waits for
/// it. Ends the process with status 101 (after the fixed message on standard error) when the
/// thread cannot be started or the builder throws; never returns in those cases.
ApplicationContext build_context_on_thread(EmbeddedAssets assets, ContextBuilder builder);

}  // namespace appctx
