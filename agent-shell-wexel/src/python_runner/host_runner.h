#pragma once
// The runner choice of a host launch: which Python the host gets as TAVRIX_PYTHON, and the
// runner state's start-up configuration that goes with it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "state.h"

namespace python_runner {

/// `pythonRunner` of the product's `product.json`: the runner mode, or nothing for no runner.
std::expected<std::optional<std::string>, std::string> parse_product_runtime(std::string_view text);

/// The runner for this launch, nothing for none, or the problem's text. Configures `state`
/// on the paths that settle a runner choice, and on no other.
std::expected<std::optional<std::filesystem::path>, std::string> resolve_python_runner(
    PythonRunnerState& state, const node_host::HostPaths& paths, const std::filesystem::path& user_data_dir,
    std::string_view product_id);

/// A value between double quotes as messages show it: `"`, `\`, tab, CR, LF and NUL escaped,
/// other control characters as \u{hex}.
std::string quoted(std::string_view value);

}  // namespace python_runner
