#include "wexel/dialogs.h"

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
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(dialog.kind), GTK_BUTTONS_OK,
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

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace wexel
