#pragma once
// The dialog plug-in: message dialogs for native code.

#include <functional>
#include <memory>
#include <string>

#include "wexel/app.h"

namespace wexel {

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string body;
  DialogKind kind = DialogKind::Info;
};

/// Registered as managed state by the dialog plug-in.
class Dialogs {
 public:
  explicit Dialogs(App app) : app_(std::move(app)) {}
  /// Shows a message dialog with one acknowledgement button and no parent window (any
  /// thread, does not wait). `on_close` runs once the dialog is closed, whatever the answer,
  /// on a thread of its own so that it may block.
  void message(MessageDialog dialog, std::function<void()> on_close) const;

 private:
  App app_;
};

std::unique_ptr<Plugin> dialog_plugin();

}  // namespace wexel
