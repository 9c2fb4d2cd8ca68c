// Feeds arbitrary text to the URL, URL-pattern, glob and semver parsers. Besides crashes and
// undefined behaviour it checks that serialising a parsed URL and parsing it again is stable,
// which every origin comparison of the permission check relies on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "glob.h"
#include "semver.h"
#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = appctx::Url::parse(text)) {
    std::string href = url->href();
    auto again = appctx::Url::parse(href);
    if (!again || again->href() != href || again->origin() != url->origin()) std::abort();
    if (auto pattern = appctx::UrlPattern::parse("http://127.0.0.1:*")) (void)pattern->matches(*url);
  }
  if (auto pattern = appctx::UrlPattern::parse(text)) {
    if (auto url = appctx::Url::parse("http://127.0.0.1:5173/")) (void)pattern->matches(*url);
  }

  std::size_t nl = text.find('\n');
  if (auto glob = appctx::Glob::parse(text.substr(0, nl)))
    (void)glob->matches(nl == std::string_view::npos ? text : text.substr(nl + 1));

  if (auto v = appctx::SemVer::parse(text)) {
    auto again = appctx::SemVer::parse(v->to_string());
    if (!again || !(*again == *v) || v->to_string() != text) std::abort();
  }
  return 0;
}
