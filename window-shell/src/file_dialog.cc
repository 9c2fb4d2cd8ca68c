#include "wexel/file_dialog.h"

#include <sys/stat.h>

#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include "open_dialogs.h"
#include "wexel/runtime.h"

namespace wexel {
namespace {

using Answer = std::expected<std::optional<std::string>, std::string>;

using Done = std::function<void(Answer)>;

// The question before a file is replaced is our own, not the chooser's: the toolkit asks it
// in a nested main loop under a modal grab, where a close of the main window is dropped and
// an exit cannot end the program until the question is answered. Its texts are the toolkit's
// own, so the question reads in the user's language as the chooser's did.
constexpr const char* kToolkitTexts = "gtk30";
constexpr const char* kReplaceQuestion = "A file named “%s” already exists.  Do you want to replace it?";
constexpr const char* kReplaceDetail = "The file already exists in “%s”.  Replacing it will overwrite its contents.";
const char* toolkit_text(const char* text) { return g_dgettext(kToolkitTexts, text); }

/// One open chooser, with its overwrite question while that is asked. Owned by its signal
/// handlers; `finish` ends it.
struct Chooser {
  GtkWidget* dialog = nullptr;
  GtkWidget* question = nullptr;
  std::string asked_path;  ///< the path the question is about
  bool save = false;
  Done done;
  detail::OpenDialogId id = 0;
};

void finish(Chooser* chooser, Answer answer) {
  detail::forget_open_dialog(chooser->id);
  if (chooser->question) gtk_widget_destroy(chooser->question);
  gtk_widget_destroy(chooser->dialog);
  Done done = std::move(chooser->done);
  delete chooser;
  done(std::move(answer));
}

bool something_is_at(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void on_question_response(GtkDialog*, gint response, gpointer data) {
  auto* chooser = static_cast<Chooser*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    std::string path = std::move(chooser->asked_path);
    return finish(chooser, std::optional<std::string>(std::move(path)));
  }
  // Not replacing: back to the chooser for another name, as the toolkit's own question does.
  gtk_widget_destroy(std::exchange(chooser->question, nullptr));
  chooser->asked_path.clear();
  gtk_widget_set_sensitive(chooser->dialog, TRUE);
  gtk_window_present(GTK_WINDOW(chooser->dialog));
}

void ask_before_replacing(Chooser* chooser, std::string path) {
  gchar* base = g_path_get_basename(path.c_str());
  gchar* folder = g_path_get_dirname(path.c_str());
  gchar* base_text = g_filename_display_name(base);
  gchar* folder_text = g_filename_display_basename(folder);
  // Not modal: a modal window takes the input of every other window of the program, the main
  // window's close included. The chooser waits insensitive behind it instead.
  GtkWidget* question = gtk_message_dialog_new(GTK_WINDOW(chooser->dialog), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, toolkit_text(kReplaceQuestion),
                                               base_text);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), toolkit_text(kReplaceDetail), folder_text);
  g_free(base);
  g_free(folder);
  g_free(base_text);
  g_free(folder_text);
  gtk_dialog_add_button(GTK_DIALOG(question), toolkit_text("_Cancel"), GTK_RESPONSE_CANCEL);
  GtkWidget* replace = gtk_dialog_add_button(GTK_DIALOG(question), toolkit_text("_Replace"), GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(replace), "destructive-action");
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
  chooser->question = question;
  chooser->asked_path = std::move(path);
  // Every way of closing the question (its buttons, Escape, the window manager) ends in a
  // response.
  g_signal_connect(question, "response", G_CALLBACK(on_question_response), chooser);
  gtk_widget_set_sensitive(chooser->dialog, FALSE);
  gtk_widget_show_all(question);
  gtk_window_present(GTK_WINDOW(question));
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* chooser = static_cast<Chooser*>(data);
  // Any other response, a close of the chooser behind an open question included, cancels.
  if (response != GTK_RESPONSE_ACCEPT) return finish(chooser, std::optional<std::string>());
  if (chooser->question) return;
  gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  if (!path) {
    gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
    Answer failed = std::unexpected(std::string("the chosen location is not a file-system path: ") + (uri ? uri : ""));
    g_free(uri);
    return finish(chooser, std::move(failed));
  }
  std::string chosen(path);
  g_free(path);
  if (chooser->save && something_is_at(chosen)) return ask_before_replacing(chooser, std::move(chosen));
  finish(chooser, std::optional<std::string>(std::move(chosen)));
}

asio::awaitable<Answer> run_chooser(GtkFileChooserAction action, const char* default_title, FileDialogOptions options) {
  // Built before the await: this compiler's coroutines mishandle temporaries that need
  // destroying inside an awaited expression.
  std::function<void(Done)> show = [action, default_title, options = std::move(options)](Done done) {
    auto* chooser = new Chooser;
    chooser->save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    chooser->done = std::move(done);
    chooser->dialog = gtk_file_chooser_dialog_new(
        options.title ? options.title->c_str() : default_title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
        chooser->save ? "_Save" : "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser->dialog), GTK_RESPONSE_ACCEPT);
    if (chooser->save && options.file_name) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser->dialog), options.file_name->c_str());
    }
    // Every way of closing (the buttons, Escape, the window manager) ends in a response.
    g_signal_connect(chooser->dialog, "response", G_CALLBACK(on_response), chooser);
    chooser->id = detail::add_open_dialog([chooser] { finish(chooser, std::optional<std::string>()); });
    gtk_widget_show_all(chooser->dialog);
    gtk_window_present(GTK_WINDOW(chooser->dialog));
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
