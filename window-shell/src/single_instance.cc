#include "wexel/single_instance.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gio/gio.h>

#include "wexel/messages.h"
#include "wexel/text.h"

namespace wexel {
namespace {

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.SingleInstance.DBus">
    <method name="ExecuteCallback">
      <arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/>
    </method>
  </interface>
</node>)XML";

// D-Bus "RequestName" flag and replies.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kExists = 3;
// How long a launch keeps asking for a name whose owner did not take the hand-off, 50 ms apart.
constexpr auto kHandOffWindow = std::chrono::seconds(2);

struct Served {
  App app;
  SingleInstanceCallback callback;
};

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* served = static_cast<Served*>(data);
  if (g_strcmp0(method, std::string(kSingleInstanceMethod).c_str()) != 0 ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const gchar* arg = nullptr;
  while (g_variant_iter_loop(iter, "&s", &arg)) args.emplace_back(arg);
  g_variant_iter_free(iter);
  std::string dir = cwd ? cwd : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (served->callback) served->callback(served->app, std::move(args), std::move(dir));
}

const GDBusInterfaceVTable kVtable = {on_method_call, nullptr, nullptr, {}};

GVariant* launch_parameters() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& arg : process_arguments()) g_variant_builder_add(&builder, "s", arg.c_str());
  return g_variant_new("(ass)", &builder, current_directory_utf8().c_str());
}

// Hands this launch to the owner of the name; true when the owner answered.
bool hand_over(const SingleInstanceNames& names) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* again =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error)
              : nullptr;
  g_clear_error(&error);
  g_free(address);
  if (!again) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      again, names.bus_name.c_str(), names.object_path.c_str(), std::string(kSingleInstanceInterface).c_str(),
      std::string(kSingleInstanceMethod).c_str(), launch_parameters(), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  const bool answered = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(again, nullptr, nullptr);
  g_object_unref(again);
  return answered;
}

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceCallback callback) : callback_(std::move(callback)) {}

  std::string_view name() const override { return "single-instance"; }

  std::expected<void, std::string> initialize(App& app) override {
    const auto names = single_instance_names(app.context().identifier);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      // No session bus: this launch is a first instance without the hand-off.
      g_clear_error(&error);
      return {};
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    auto* served = new Served{app, callback_};
    // Served before the name is requested, so that a call right after ownership finds it.
    const guint registration = g_dbus_connection_register_object(
        bus, names.object_path.c_str(), node->interfaces[0], &kVtable, served,
        [](gpointer data) { delete static_cast<Served*>(data); }, &error);
    g_dbus_node_info_unref(node);
    if (registration == 0) {
      g_clear_error(&error);
      g_object_unref(bus);
      return {};
    }
    guint32 answer = 0;
    // A launch that finds the name owned hands itself over and ends. An owner on its way out
    // answers nothing (the call fails when it is gone, or after the bus's 25 s) and its name
    // goes with it: ask for the name again for a while rather than lose this launch. An owner
    // that still holds the name after that is the running instance, silent or not: this launch
    // ends all the same, and never becomes a second one.
    const auto give_up = std::chrono::steady_clock::now() + kHandOffWindow;
    for (;;) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", names.bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, &error);
      if (!reply) {
        g_clear_error(&error);
        g_dbus_connection_unregister_object(bus, registration);
        g_object_unref(bus);
        return {};
      }
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
      if (answer != kExists) break;
      if (std::chrono::steady_clock::now() >= give_up) {
        std::fprintf(stderr, "%s\n", fill(kInstanceDidNotAnswer, {names.bus_name}).c_str());
        std::fflush(nullptr);
        _exit(0);
      }
      if (hand_over(names)) {
        std::fflush(nullptr);
        _exit(0);
      }
      g_usleep(50 * 1000);
    }
    if (answer != kPrimaryOwner && answer != kAlreadyOwner) {
      g_dbus_connection_unregister_object(bus, registration);
      g_object_unref(bus);
      return {};
    }
    bus_ = bus;  // kept for the life of the application
    return {};
  }

 private:
  SingleInstanceCallback callback_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

SingleInstanceNames single_instance_names(std::string_view identifier) {
  SingleInstanceNames names;
  names.bus_name = std::string(identifier) + ".SingleInstance";
  names.object_path = "/";
  for (char c : names.bus_name) names.object_path += c == '.' ? '/' : c == '-' ? '_' : c;
  return names;
}

std::unique_ptr<Plugin> single_instance_plugin(SingleInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string arg = all.substr(start, end - start);
    gchar* valid = g_utf8_make_valid(arg.data(), static_cast<gssize>(arg.size()));
    args.emplace_back(valid);
    g_free(valid);
    start = end + 1;
  }
  return args;
}

std::string current_directory_utf8() {
  char* dir = getcwd(nullptr, 0);
  if (!dir) return {};
  std::string out = g_utf8_validate(dir, -1, nullptr) ? dir : "";
  std::free(dir);
  return out;
}

}  // namespace wexel
