#include "wexel/dialogs.h"

#include <functional>
#include <memory>
#include <utility>

#include <gtk/gtk.h>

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

// Every way of closing a message dialog (its buttons, Escape, the window manager's close)
// ends in one response.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<std::function<void(bool)>> answered(static_cast<std::function<void(bool)>*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*answered)(response == GTK_RESPONSE_ACCEPT);
}

void on_pick_response(GtkNativeDialog* chooser, gint response, gpointer data) {
  using Done = std::function<void(std::optional<std::string>)>;
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      chosen = file;
      g_free(file);
    }
  }
  g_object_unref(chooser);
  (*done)(std::move(chosen));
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
  g_signal_connect(widget, "response", G_CALLBACK(on_response), new std::function<void(bool)>(std::move(answered)));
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
  using Done = std::function<void(std::optional<std::string>)>;
  std::function<void(Done)> show = [title = std::move(title)](Done done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                                nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response), new Done(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  };
  co_return co_await on_main_answer<std::optional<std::string>>(std::move(show));
}

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace wexel
