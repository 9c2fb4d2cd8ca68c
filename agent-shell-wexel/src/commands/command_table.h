#pragma once
// The page command table: eighteen commands by exact name, their arguments read from the
// call's payload, their bodies run at once, as a request or as a task.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_bodies.h"
#include "wexel/app.h"

namespace shell {

/// The names of the table's commands, in table order.
std::vector<std::string_view> command_names();

/// The invoke handler. A command answers at once on the delivering thread, starts a request
/// that answers later, or runs as a task on the run time and answers when it ends.
wexel::InvokeHandler command_table();

/// Reads the payload argument `key` of `command` (Algorithms of the table: missing key, then
/// the conversion); the error is the page's whole refusal text "invalid args `{}` for command
/// `{}`: {}". `read` converts a present value and gives the reason of a failure; from a
/// payload that is not const it gets the value as an rvalue, to take large texts out of it.
template <class T, class Json, class Read>
std::expected<T, std::string> read_arg(Json& payload, std::string_view command, std::string_view key, Read read);

/// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

/// The bodies of the three ui_ commands.
CommandAnswer ui_get_zoom(const wexel::App& app);
CommandAnswer ui_set_zoom(const wexel::App& app, double scale);
CommandAnswer ui_set_locale(const wexel::App& app, const std::string& locale);

template <class T, class Json, class Read>
std::expected<T, std::string> read_arg(Json& payload, std::string_view command, std::string_view key, Read read) {
  Json* value = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find(key); it != payload.end()) value = &*it;
  }
  if (!value) {
    return std::unexpected(invalid_args(
        key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  auto converted = [&] {
    if constexpr (std::is_const_v<Json>) {
      return read(*value);
    } else {
      return read(std::move(*value));
    }
  }();
  if (!converted) return std::unexpected(invalid_args(key, command, converted.error()));
  return T(std::move(*converted));
}

}  // namespace shell
