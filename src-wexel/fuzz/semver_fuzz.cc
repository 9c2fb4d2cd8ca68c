// Feeds arbitrary text to the semantic-version parser. Besides crashes and undefined behaviour it
// checks that a parsed version prints back as its input and parses again to an equal version,
// which the update check's comparisons rely on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = appctx::SemVer::parse(text)) {
    auto again = appctx::SemVer::parse(v->to_string());
    if (!again || !(*again == *v) || v->to_string() != text) std::abort();
  }
  return 0;
}
