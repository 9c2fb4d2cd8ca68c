#include <nlohmann/json.hpp>

#include "host.h"
#include "wexel/json.h"

namespace node_host {

std::expected<ReadyRecord, std::string> ReadyRecord::parse(std::string_view json_text) {
  auto parsed = wexel::json::parse(json_text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) {
    return std::unexpected("invalid type: " + std::string(doc.type_name()) + ", expected a ready record object");
  }

  const auto host = doc.find("host");
  if (host == doc.end()) return std::unexpected("missing field `host`");
  if (!host->is_string()) {
    return std::unexpected("invalid type for `host`: " + std::string(host->type_name()) + ", expected a string");
  }
  // The page address is built from it and handed on as a C string, which would end at a NUL.
  if (host->get_ref<const std::string&>().find('\0') != std::string::npos) {
    return std::unexpected(std::string("invalid value for `host`: holds a NUL byte"));
  }
  const auto port = doc.find("port");
  if (port == doc.end()) return std::unexpected("missing field `port`");
  // Only integer tokens count: 80.0 or "80" are refused like any other type.
  const bool in_range = port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535;
  if (!in_range) {
    return std::unexpected("invalid value for `port`: " + port->dump() + ", expected an integer 0..65535");
  }
  return ReadyRecord{host->get<std::string>(), static_cast<std::uint16_t>(port->get<std::uint64_t>())};
}

std::optional<std::expected<ReadyRecord, std::string>> ReadyRecord::from_line(std::string_view line) {
  if (!line.starts_with(kHostReadyPrefix)) return std::nullopt;
  return parse(line.substr(kHostReadyPrefix.size()));
}

}  // namespace node_host
