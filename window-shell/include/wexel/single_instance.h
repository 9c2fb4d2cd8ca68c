#pragma once
// The single-instance plug-in: one running instance per desktop session, reached over the
// D-Bus session bus.
//
// At build the plug-in asks for the well-known name "<identifier>.SingleInstance" without
// queueing, replacing or allowing replacement, and serves "ExecuteCallback" (the arguments
// and current directory of a later launch) at the matching object path. A launch that finds
// the name taken calls that method on the owner and ends with exit code 0. When the owner does
// not answer (the call fails, at the latest after the bus's 25 s), the launch asks for the name
// again, 50 ms apart, handing itself over each time, for 2 s (an owner on its way out releases
// it); if the name is still taken then, it writes kInstanceDidNotAnswer to standard error and
// ends with 0 too. A launch that cannot reach the bus at all carries on as a first instance.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wexel/app.h"

namespace wexel {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMethod = "ExecuteCallback";

struct SingleInstanceNames {
  std::string bus_name;     ///< "<identifier>.SingleInstance"
  std::string object_path;  ///< "/" + bus_name with "." as "/" and "-" as "_"
};

SingleInstanceNames single_instance_names(std::string_view identifier);

/// Runs in the first instance for every later launch, on the main thread.
using SingleInstanceCallback =
    std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;

std::unique_ptr<Plugin> single_instance_plugin(SingleInstanceCallback callback);

/// This process's command line (the program name first), each argument made valid UTF-8.
std::vector<std::string> process_arguments();
/// The current directory; empty when it cannot be determined or is not valid UTF-8.
std::string current_directory_utf8();

}  // namespace wexel
