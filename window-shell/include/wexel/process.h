#pragma once
// The process-control plug-in: ending and restarting the application from native code.

#include <filesystem>
#include <memory>

#include "wexel/app.h"

namespace wexel {

/// Registered as managed state by the process-control plug-in.
class ProcessControl {
 public:
  explicit ProcessControl(App app) : app_(std::move(app)) {}
  /// An exit request with `code` (any thread).
  void exit(int code) const { app_.exit(code); }
  /// Ends the application through the exit-request path, then starts it again (any thread).
  void restart() const { app_.restart(); }

 private:
  App app_;
};

std::unique_ptr<Plugin> process_plugin();

/// The running program's path as it was when the process started, read at the first call
/// (the application's build makes that call). A restart starts this path again, so an update
/// that swapped the install tree meanwhile starts the new program.
const std::filesystem::path& startup_executable();

}  // namespace wexel
