#pragma once
// File dialogs of the dialog plug-in: pick a folder, choose where to save. Both block the
// calling thread until the user closes the dialog, so they must not be called on the main
// thread (which shows them).

#include <expected>
#include <optional>
#include <string>

namespace wexel {

struct FileDialogOptions {
  std::optional<std::string> title;      ///< none: the dialog's own title
  std::optional<std::string> file_name;  ///< save only: the text put into the name field
};

/// The chosen folder's path, or nothing when the user cancelled. Without a title the dialog
/// is titled "Select Folder".
std::expected<std::optional<std::string>, std::string> pick_folder(const FileDialogOptions& options);

/// The chosen file's path, or nothing when the user cancelled. Choosing an existing file asks
/// before it is overwritten. Without a title the dialog is titled "Save File".
std::expected<std::optional<std::string>, std::string> choose_save_file(const FileDialogOptions& options);

}  // namespace wexel
