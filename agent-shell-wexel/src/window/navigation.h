#pragma once
// The host origin and the navigation guard of the window `main`.

#include <optional>
#include <string>
#include <string_view>

#include "wexel/app.h"

namespace shell {

/// The ASCII serialisation of the origin of `url` as the web engine computes it
/// ("http://127.0.0.1:4123"); "null" for an opaque origin; nothing when `url` is not a valid
/// absolute URL.
std::optional<std::string> origin_of(std::string_view url);

/// Admits a navigation exactly when the target's origin equals the host origin byte for byte,
/// and, in a frame, the inline frames ("about:srcdoc") of the host's pages. The main frame
/// never shows an "about:" page.
class NavigationGuard {
 public:
  explicit NavigationGuard(std::string host_origin) : host_origin_(std::move(host_origin)) {}
  bool allows(std::string_view target, wexel::NavigationScope scope) const;
  const std::string& host_origin() const { return host_origin_; }

 private:
  std::string host_origin_;
};

}  // namespace shell
