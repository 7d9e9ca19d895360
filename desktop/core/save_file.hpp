// Saving text that a page made (an exported transcript) to a file: the command
// `save_text_file`. The page only suggests a file name; the core shows the desktop's save
// dialog over the calling window and writes nowhere but the path that dialog answered, so a
// page can never choose where a file lands. Called from the task runtime (the command) or any
// thread but the main thread, which runs the dialog.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/app/app.hpp"
#include "platform/dialogs/dialogs.hpp"

namespace commands {
class Table;
}

namespace save_file {

struct Request {
  std::string window;    // the calling window's label: the dialog's parent
  std::string name;      // the suggested file name, without a folder
  std::string contents;  // written as UTF-8 bytes, nothing added
  std::vector<platform::dialogs::Filter> filters;
};

// A suggested name is a file name only: empty, or without a folder part (no "/", not "." or
// "..").
mivona::Status check_name(std::string_view name);

// Shows the save dialog and, when the user picks a path, replaces that file with the contents
// (a failed write leaves what was there). Answers the path written, or none when the user
// cancelled. Fails before any dialog for a name that is a path, and when the program ends
// while the dialog is open.
mivona::Result<std::optional<std::filesystem::path>> save(platform::App& app, const Request& request);

void register_commands(commands::Table& table);  // save_text_file

}  // namespace save_file
