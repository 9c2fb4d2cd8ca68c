#include "open_dialogs.h"

#include <cstdio>
#include <exception>
#include <map>
#include <utility>

namespace wexel::detail {
namespace {

struct Registry {
  OpenDialogId next = 1;
  std::map<OpenDialogId, std::function<void()>> open;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

OpenDialogId add_open_dialog(std::function<void()> cancel) {
  Registry& r = registry();
  const OpenDialogId id = r.next++;
  r.open.emplace(id, std::move(cancel));
  return id;
}

void forget_open_dialog(OpenDialogId id) { registry().open.erase(id); }

void cancel_open_dialogs() noexcept {
  // Taken out first: a cancel may end other dialogs (a question with its chooser), which then
  // forget entries that are no longer there.
  auto open = std::exchange(registry().open, {});
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    try {
      it->second();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[wexel] closing a dialog at exit failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[wexel] closing a dialog at exit failed\n");
    }
  }
}

}  // namespace wexel::detail
