#include "wexel/file_dialog.h"

#include <future>

#include <gtk/gtk.h>

#include "main_thread.h"

namespace wexel {
namespace {

using Answer = std::expected<std::optional<std::string>, std::string>;

struct Pending {
  std::promise<Answer> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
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
  pending->answer.set_value(std::move(answer));
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

Answer run_chooser(GtkFileChooserAction action, const char* default_title, const FileDialogOptions& options) {
  if (detail::on_main_thread()) return std::unexpected(std::string("a file dialog cannot wait on the main thread"));
  auto* pending = new Pending;
  auto answer = pending->answer.get_future();
  detail::post_to_main([action, default_title, options, pending] {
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
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return answer.get();
}

}  // namespace

Answer pick_folder(const FileDialogOptions& options) {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Select Folder", options);
}

Answer choose_save_file(const FileDialogOptions& options) {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "Save File", options);
}

}  // namespace wexel
