#include "url.h"

namespace wexel {

std::optional<Url> Url::parse(std::string_view) { return std::nullopt; }
std::string Url::href() const { return {}; }
std::string Url::origin() const { return "null"; }
bool Url::is_special() const { return false; }
std::optional<std::uint16_t> Url::port_or_default() const { return port; }
std::optional<std::uint16_t> default_port(std::string_view) { return std::nullopt; }
std::optional<UrlPattern> UrlPattern::parse(std::string_view) { return std::nullopt; }
bool UrlPattern::matches(const Url&) const { return false; }

}  // namespace wexel
