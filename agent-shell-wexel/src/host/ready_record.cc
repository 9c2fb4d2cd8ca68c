#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"

namespace node_host {
namespace {

/// Thrown from the parser callback: nlohmann's reader keeps one value of a duplicated key
/// without a word, so duplicates are caught while the object is being read.
struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Parses `text` as JSON, refusing any object that gives a key twice.
nlohmann::json parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  const nlohmann::json::parser_callback_t reject_duplicates =
      [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
          case nlohmann::json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
          case nlohmann::json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
          case nlohmann::json::parse_event_t::key: {
            std::string key = parsed.get<std::string>();
            if (!open_objects.back().insert(key).second) {
              throw DuplicateKey("duplicate field `" + key + "`");
            }
            break;
          }
          default:
            break;
        }
        return true;
      };
  return nlohmann::json::parse(text.begin(), text.end(), reject_duplicates);
}

}  // namespace

std::expected<ReadyRecord, std::string> ReadyRecord::parse(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = parse_strict(json_text);
  } catch (const DuplicateKey& e) {
    return std::unexpected(e.what());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(e.what());
  }
  if (!doc.is_object()) {
    return std::unexpected("invalid type: " + std::string(doc.type_name()) + ", expected a ready record object");
  }

  const auto host = doc.find("host");
  if (host == doc.end()) return std::unexpected("missing field `host`");
  if (!host->is_string()) {
    return std::unexpected("invalid type for `host`: " + std::string(host->type_name()) + ", expected a string");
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
