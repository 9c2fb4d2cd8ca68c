#pragma once
// The dialog plug-in: message dialogs for native code. Each is shown on the main thread and
// resumes the awaiting task when the user answers; no thread waits for the user. None holds
// up an exit: when the program is asked to exit, every dialog still open is closed and
// answers as if cancelled (a message as closed, a question as declined, a pick as nothing).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "wexel/app.h"

namespace wexel {

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string body;
  DialogKind kind = DialogKind::Info;
};

/// A question with a confirming and a dismissing button.
struct ConfirmDialog {
  std::string title;
  std::string body;
  DialogKind kind = DialogKind::Info;
  std::string confirm_label;
  std::string dismiss_label;
};

/// Registered as managed state by the dialog plug-in.
class Dialogs {
 public:
  explicit Dialogs(App app) : app_(std::move(app)) {}
  /// Shows a message dialog with one acknowledgement button and no parent window; the task
  /// resumes once it is closed, whatever the answer. A caller that does not wait spawns it.
  asio::awaitable<void> message(MessageDialog dialog) const;
  /// Shows a question: true for the confirming button, false for the other one or a closed
  /// dialog.
  asio::awaitable<bool> confirm(ConfirmDialog dialog) const;
  /// Lets the user pick one existing file (no filter, no starting folder, no parent): the
  /// chosen path, or nothing.
  asio::awaitable<std::optional<std::string>> pick_file(std::string title) const;

 private:
  App app_;
};

std::unique_ptr<Plugin> dialog_plugin();

}  // namespace wexel
