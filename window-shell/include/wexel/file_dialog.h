#pragma once
// File dialogs of the dialog plug-in: pick a folder, choose where to save. Each is shown on the
// main thread and resumes the awaiting task once the user has closed it; no thread waits.
// Neither holds up an exit: an exit request closes an open one, its overwrite question
// included, and the task gets "cancelled".

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace wexel {

struct FileDialogOptions {
  std::optional<std::string> title;      ///< none: the dialog's own title
  std::optional<std::string> file_name;  ///< save only: the text put into the name field
};

/// The chosen folder's path, or nothing when the user cancelled. Without a title the dialog
/// is titled "Select Folder".
asio::awaitable<std::expected<std::optional<std::string>, std::string>> pick_folder(FileDialogOptions options);

/// The chosen file's path, or nothing when the user cancelled. Choosing an existing file asks
/// before it is overwritten (declining goes back to the chooser). Without a title the dialog
/// is titled "Save File".
asio::awaitable<std::expected<std::optional<std::string>, std::string>> choose_save_file(FileDialogOptions options);

}  // namespace wexel
