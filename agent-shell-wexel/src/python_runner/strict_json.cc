#include "strict_json.h"

#include <set>
#include <stdexcept>
#include <vector>

namespace runner_json {
namespace {

/// Thrown from the parser callback: nlohmann's reader keeps one value of a duplicated key
/// without a word, so duplicates are caught while the object is being read.
struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string invalid_type(const char* key, const nlohmann::json& value, const char* expected) {
  return "invalid type for `" + std::string(key) + "`: " + value.type_name() + ", expected " + expected;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text, std::string_view map_key) {
  struct OpenObject {
    std::set<std::string> keys;
    bool is_map = false;
  };
  std::vector<OpenObject> open_objects;
  std::string last_key;  // the key of the value being read
  const nlohmann::json::parser_callback_t reject_duplicates =
      [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
          case nlohmann::json::parse_event_t::object_start:
            open_objects.push_back({{}, !map_key.empty() && open_objects.size() == 1 && last_key == map_key});
            break;
          case nlohmann::json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
          case nlohmann::json::parse_event_t::key: {
            last_key = parsed.get<std::string>();
            OpenObject& object = open_objects.back();
            if (!object.keys.insert(last_key).second && !object.is_map) {
              throw DuplicateKey("duplicate field `" + last_key + "`");
            }
            break;
          }
          default:
            break;
        }
        return true;
      };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), reject_duplicates);
  } catch (const DuplicateKey& e) {
    return std::unexpected(e.what());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<std::string, std::string> required_string(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected(invalid_type(key, *it, "a string"));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& object,
                                                                       const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(invalid_type(key, *it, "a string or null"));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace runner_json
