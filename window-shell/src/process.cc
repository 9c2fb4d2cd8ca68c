/*
 * Provides a plugin that hands the App a ProcessControl at initialization, and the executable path
 * cached on first call.
 */
#include "wexel/process.h"

#include <system_error>

namespace wexel {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  std::expected<void, std::string> initialize(App& app) override {
    app.manage(std::make_shared<ProcessControl>(app));
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

const std::filesystem::path& startup_executable() {
  // Read once and cached. On error the path is empty.
  static const std::filesystem::path path = [] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
  }();
  return path;
}

}  // namespace wexel
