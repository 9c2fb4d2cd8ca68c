#include "wexel/file_dialog.h"

#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include "wexel/runtime.h"

namespace wexel {
namespace {

using Answer = std::expected<std::optional<std::string>, std::string>;

using Done = std::function<void(Answer)>;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  Answer answer = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) {
      answer = std::optional<std::string>(path);
      g_free(path);
    } else {
      gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
      answer = std::unexpected(std::string("the chosen location is not a file-system path: ") + (uri ? uri : ""));
      g_free(uri);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(std::move(answer));
}

asio::awaitable<Answer> run_chooser(GtkFileChooserAction action, const char* default_title, FileDialogOptions options) {
  // Built before the await: this compiler's coroutines mishandle temporaries that need
  // destroying inside an awaited expression.
  std::function<void(Done)> show = [action, default_title, options = std::move(options)](Done done) {
    const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        options.title ? options.title->c_str() : default_title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
        save ? "_Save" : "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      if (options.file_name) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), options.file_name->c_str());
    }
    // Every way of closing (the buttons, Escape, the window manager) ends in a response.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  };
  co_return co_await on_main_answer<Answer>(std::move(show));
}

}  // namespace

asio::awaitable<Answer> pick_folder(FileDialogOptions options) {
  co_return co_await run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Select Folder", std::move(options));
}

asio::awaitable<Answer> choose_save_file(FileDialogOptions options) {
  co_return co_await run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "Save File", std::move(options));
}

}  // namespace wexel
