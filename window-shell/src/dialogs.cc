#include "wexel/dialogs.h"

#include <functional>
#include <memory>
#include <utility>

#include <gtk/gtk.h>

#include "open_dialogs.h"
#include "wexel/runtime.h"

namespace wexel {
namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning: return GTK_MESSAGE_WARNING;
    case DialogKind::Error: return GTK_MESSAGE_ERROR;
    case DialogKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

// Nobody waits for these dialogs, and they have no parent. A modal one would take every input
// of the program's other windows: a close of the main window would be dropped, and the program
// could not be ended from it while the dialog is open.
constexpr GtkDialogFlags kNotModal = GtkDialogFlags(0);

// Each open dialog is owned by its response handler, or by the exit that cancels it.
struct OpenMessage {
  GtkWidget* widget = nullptr;
  std::function<void(bool)> answered;
  detail::OpenDialogId id = 0;
};

void end_message(OpenMessage* open, bool confirmed) {
  detail::forget_open_dialog(open->id);
  gtk_widget_destroy(open->widget);
  auto answered = std::move(open->answered);
  delete open;
  answered(confirmed);
}

// Every way of closing a message dialog (its buttons, Escape, the window manager's close)
// ends in one response.
void on_response(GtkDialog*, gint response, gpointer data) {
  end_message(static_cast<OpenMessage*>(data), response == GTK_RESPONSE_ACCEPT);
}

using PickDone = std::function<void(std::optional<std::string>)>;

struct OpenPick {
  GtkFileChooserNative* chooser = nullptr;
  PickDone done;
  detail::OpenDialogId id = 0;
};

void end_pick(OpenPick* open, std::optional<std::string> chosen) {
  detail::forget_open_dialog(open->id);
  g_object_unref(open->chooser);
  auto done = std::move(open->done);
  delete open;
  done(std::move(chosen));
}

void on_pick_response(GtkNativeDialog* chooser, gint response, gpointer data) {
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      chosen = file;
      g_free(file);
    }
  }
  end_pick(static_cast<OpenPick*>(data), std::move(chosen));
}

/// Shows a message dialog with the given buttons; `answered` gets whether it was confirmed.
void show_message(const std::string& title, const std::string& body, DialogKind kind,
                  const std::optional<std::pair<std::string, std::string>>& buttons,
                  std::function<void(bool)> answered) {
  GtkWidget* widget = gtk_message_dialog_new(nullptr, kNotModal, message_type(kind),
                                             buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", body.c_str());
  if (buttons) {
    gtk_dialog_add_buttons(GTK_DIALOG(widget), buttons->second.c_str(), GTK_RESPONSE_CANCEL,
                           buttons->first.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
  }
  gtk_window_set_title(GTK_WINDOW(widget), title.c_str());
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  auto* open = new OpenMessage{widget, std::move(answered)};
  g_signal_connect(widget, "response", G_CALLBACK(on_response), open);
  open->id = detail::add_open_dialog([open] { end_message(open, false); });
  gtk_widget_show_all(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  std::expected<void, std::string> initialize(App& app) override {
    app.manage(std::make_shared<Dialogs>(app));
    return {};
  }
};

}  // namespace

// The functions handed to an awaited call are built before the await: this compiler's
// coroutines mishandle temporaries that need destroying inside an awaited expression.

asio::awaitable<void> Dialogs::message(MessageDialog dialog) const {
  std::function<void(std::function<void(bool)>)> show = [dialog = std::move(dialog)](std::function<void(bool)> answered) {
    show_message(dialog.title, dialog.body, dialog.kind, std::nullopt, std::move(answered));
  };
  co_await on_main_answer<bool>(std::move(show));
}

asio::awaitable<bool> Dialogs::confirm(ConfirmDialog dialog) const {
  std::function<void(std::function<void(bool)>)> show = [dialog = std::move(dialog)](std::function<void(bool)> answered) {
    show_message(dialog.title, dialog.body, dialog.kind, std::pair{dialog.confirm_label, dialog.dismiss_label},
                 std::move(answered));
  };
  co_return co_await on_main_answer<bool>(std::move(show));
}

asio::awaitable<std::optional<std::string>> Dialogs::pick_file(std::string title) const {
  std::function<void(PickDone)> show = [title = std::move(title)](PickDone done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                                nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    auto* open = new OpenPick{chooser, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response), open);
    open->id = detail::add_open_dialog([open] {
      // Hides it without a response.
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open->chooser));
      end_pick(open, std::nullopt);
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  };
  co_return co_await on_main_answer<std::optional<std::string>>(std::move(show));
}

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace wexel
