#pragma once
// The dialogs the program has open, so that its exit can close them. An exit is never held
// up by a dialog: each open one is closed as if the user had cancelled it, so no answer can
// arrive while the program ends, and the task that waits for it resumes with "cancelled".
// Main thread only.

#include <cstdint>
#include <functional>

namespace wexel::detail {

using OpenDialogId = std::uint64_t;

/// Registers an open dialog; `cancel` closes it and answers its waiter as cancelled. A
/// dialog that ends by itself forgets its entry first.
OpenDialogId add_open_dialog(std::function<void()> cancel);
void forget_open_dialog(OpenDialogId id);

/// Closes every open dialog as cancelled, the newest first.
void cancel_open_dialogs() noexcept;

}  // namespace wexel::detail
