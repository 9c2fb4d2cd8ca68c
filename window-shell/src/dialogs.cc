#include "wexel/dialogs.h"

#include <future>
#include <memory>
#include <thread>

#include <gtk/gtk.h>

#include "main_thread.h"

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

struct Pending {
  std::function<void()> on_close;
};

void on_response(GtkDialog* dialog, gint, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  auto on_close = std::move(pending->on_close);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The callback may block (it may stop a child, say): keep it off the main loop.
  if (on_close) std::thread(std::move(on_close)).detach();
}

struct PendingAnswer {
  std::function<void(bool)> answered;
};

void on_confirm_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  const bool confirmed = response == GTK_RESPONSE_ACCEPT;
  if (pending->answered) std::thread(std::move(pending->answered), confirmed).detach();
}

struct PendingPick {
  std::shared_ptr<std::promise<std::optional<std::string>>> answer;
};

void on_pick_response(GtkNativeDialog* chooser, gint response, gpointer data) {
  std::unique_ptr<PendingPick> pending(static_cast<PendingPick*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      chosen = file;
      g_free(file);
    }
  }
  pending->answer->set_value(std::move(chosen));
  g_object_unref(chooser);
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

void Dialogs::message(MessageDialog dialog, std::function<void()> on_close) const {
  detail::post_to_main([dialog = std::move(dialog), on_close = std::move(on_close)]() mutable {
    GtkWidget* widget = gtk_message_dialog_new(nullptr, kNotModal, message_type(dialog.kind), GTK_BUTTONS_OK,
                                               "%s", dialog.body.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    // One handler for every way of closing: the button, Escape and the window manager's
    // close all end in a response.
    g_signal_connect(widget, "response", G_CALLBACK(on_response), new Pending{std::move(on_close)});
    gtk_widget_show_all(widget);
    gtk_window_present(GTK_WINDOW(widget));
  });
}

void Dialogs::confirm(ConfirmDialog dialog, std::function<void(bool)> answered) const {
  detail::post_to_main([dialog = std::move(dialog), answered = std::move(answered)]() mutable {
    GtkWidget* widget = gtk_message_dialog_new(nullptr, kNotModal, message_type(dialog.kind), GTK_BUTTONS_NONE,
                                               "%s", dialog.body.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(widget), dialog.dismiss_label.c_str(), GTK_RESPONSE_CANCEL,
                           dialog.confirm_label.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    g_signal_connect(widget, "response", G_CALLBACK(on_confirm_response), new PendingAnswer{std::move(answered)});
    gtk_widget_show_all(widget);
    gtk_window_present(GTK_WINDOW(widget));
  });
}

std::optional<std::string> Dialogs::pick_file(std::string title) const {
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = answer->get_future();
  detail::post_to_main([title = std::move(title), answer] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                                nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response), new PendingPick{answer});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return result.get();
}

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace wexel
