#include "navigation.h"

#include "wexel/origin.h"

namespace shell {

std::optional<std::string> origin_of(std::string_view url) {
  auto origin = wexel::web_origin(url);
  if (!origin) return std::nullopt;
  return origin->serialize();
}

bool NavigationGuard::allows(std::string_view target) const {
  // An inline frame (srcdoc) or an empty one of the host's own page has no origin of its own
  // to compare. The page that holds it passed this guard, so it is admitted; the web engine
  // gives such a frame its parent's origin.
  if (target == "about:srcdoc" || target == "about:blank") return !host_origin_.empty() && host_origin_ != "null";
  auto origin = origin_of(target);
  // An opaque origin serialises as "null", which never equals a host origin; a target that
  // does not parse is denied too.
  return origin && *origin != "null" && *origin == host_origin_;
}

}  // namespace shell
