#include "window/navigation.h"

#include "wexel/origin.h"

namespace shell {

std::optional<std::string> origin_of(std::string_view url) {
  auto origin = wexel::web_origin(url);
  if (!origin) return std::nullopt;
  return origin->serialize();
}

bool NavigationGuard::allows(std::string_view target, wexel::NavigationScope scope) const {
  // An inline frame (srcdoc) of the host's own page has no origin of its own to compare. The
  // page that holds it passed this guard, so it is admitted; the web engine gives such a frame
  // its parent's origin. The engine does not say whether a navigation is for a frame, so a
  // main frame that ends up on it is turned back once committed.
  if (target == "about:srcdoc") {
    return scope == wexel::NavigationScope::AnyFrame && !host_origin_.empty() && host_origin_ != "null";
  }
  // "about:blank" is refused outright: an empty frame keeps the initial empty document it is
  // created with (which is all it ever holds), and the main frame must not lose the page.
  auto origin = origin_of(target);
  // An opaque origin serialises as "null", which never equals a host origin; a target that
  // does not parse is denied too.
  return origin && *origin != "null" && *origin == host_origin_;
}

}  // namespace shell
