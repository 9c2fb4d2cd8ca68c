/*
 * Wraps the program's strict JSON reader for the runner's records: parse_strict keeps the parsed
 * value together with where each value ends, and a Record reads typed members of one object in it,
 * turning each failure into a message placed at the offending value.
 */
#include "strict_json.h"

namespace runner_json {

namespace json = wexel::json;

std::expected<Document, std::string> parse_strict(std::string_view text, std::string_view map_key) {
  Document document;
  // The ends table filled here is what fault later uses to place its messages.
  auto value = json::parse(text, {.repeatable_map = map_key, .ends = &document.ends});
  if (!value) return std::unexpected(value.error().to_string());
  document.value = std::move(*value);
  return document;
}

Record::Record(const Document& document, std::string pointer)
    : document_(document),
      pointer_(std::move(pointer)),
      value_(pointer_.empty() ? &document.value : &document.value.at(nlohmann::json::json_pointer(pointer_))) {}

std::string Record::fault(std::string_view key, std::string what) const {
  // An empty key places the fault at the record's own value, any other key at the member's
  // pointer.
  const std::string at = key.empty() ? pointer_ : json::child_pointer(pointer_, key);
  return json::fault_at(document_.ends, at, std::move(what)).to_string();
}

std::expected<const json::Json*, std::string> Record::object(std::string_view expected) const {
  if (!value_->is_object()) {
    return std::unexpected(fault({}, "invalid type: " + json::describe(*value_) + ", expected " + std::string(expected)));
  }
  return value_;
}

std::expected<std::string, std::string> Record::required_string(std::string_view key) const {
  auto self = object("a map");
  if (!self) return std::unexpected(self.error());
  const auto it = (*self)->find(key);
  // A missing field is placed at the object, a wrong type at the member itself.
  if (it == (*self)->end()) return std::unexpected(fault({}, "missing field `" + std::string(key) + "`"));
  if (!it->is_string()) return std::unexpected(fault(key, "invalid type: " + json::describe(*it) + ", expected a string"));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Record::optional_string(std::string_view key) const {
  auto self = object("a map");
  if (!self) return std::unexpected(self.error());
  const auto it = (*self)->find(key);
  // A null member counts as absent, just as a missing one does.
  if (it == (*self)->end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(fault(key, "invalid type: " + json::describe(*it) + ", expected a string"));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace runner_json
