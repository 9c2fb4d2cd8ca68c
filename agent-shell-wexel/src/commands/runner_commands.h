#pragma once
// The runner's view of the application, for the page's runner commands and the first-run
// prompt.

#include "python_runner/state.h"
#include "wexel/app.h"

namespace shell {

/// The runner's managed state, the page's event channel, the file picker and the restart of
/// the window shell.
python_runner::RunnerApp runner_app(const wexel::App& app);

}  // namespace shell
