#pragma once
// The dialog plug-in: message dialogs for native code.

#include <functional>
#include <memory>
#include <optional>
#include <string>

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
  /// Shows a message dialog with one acknowledgement button and no parent window (any
  /// thread, does not wait). Dialogs are not modal: the program's windows keep working, and
  /// the program may end while one is open. `on_close` runs once the dialog is closed, whatever the answer,
  /// on a thread of its own so that it may block.
  void message(MessageDialog dialog, std::function<void()> on_close) const;
  /// Shows a question (any thread, does not wait). `answered` gets true for the confirming
  /// button and false for the other one or a closed dialog, on a thread of its own.
  void confirm(ConfirmDialog dialog, std::function<void(bool confirmed)> answered) const;
  /// Lets the user pick one existing file (no filter, no starting folder, no parent) and waits
  /// for the answer: the chosen path, or nothing. Not on the main thread.
  std::optional<std::string> pick_file(std::string title) const;

 private:
  App app_;
};

std::unique_ptr<Plugin> dialog_plugin();

}  // namespace wexel
