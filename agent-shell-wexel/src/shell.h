#pragma once
// The desktop shell's assembly and lifecycle; `run` (declared in run.h) is implemented in
// shell.cc and shows all the wiring in one place.

#include <expected>
#include <string>

#include "run.h"
#include "startup.h"
#include "wexel/app.h"

namespace shell {

/// What the window shell takes from the application context: the identifier, the default
/// window icon and the permission check of every page call.
wexel::ShellContext shell_context(appctx::ApplicationContext context);

/// The setup step; owns the desktop configuration until it hands it to the start-up worker.
wexel::SetupStep setup_step(DesktopConfig config);

/// The start-up worker's ports on the real application.
StartupPorts app_ports(const wexel::App& app, const DesktopConfig& config);

/// The run-event callback: every exit request stops the host; destroying `main` exits with 0.
void on_run_event(const wexel::App& app, const wexel::RunEvent& event);

}  // namespace shell
