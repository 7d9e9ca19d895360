// The desktop's own dialogs: choosing files or a folder to open, a file to save, and a
// message with its buttons. The pages ask for them through the bridge ("plugin:dialog|open",
// "|save", "|message"); the request and the answer keep the pages' JSON shape.
//
// The GTK back end (linux/) shows the dialogs over the calling window; the fake (fake/)
// records each request and answers what a test scripted. Main thread only; the answer comes
// later, once the user closed the dialog.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace platform::dialogs {

using mivona::Json;

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "wav", "mp3"
};

struct FileRequest {
  bool save = false;
  std::string title;                        // "Open" / "Save" when the page gave none
  std::optional<std::string> default_path;  // a folder, or a file whose folder (and name) is used
  bool directory = false;                   // open: choose a folder
  bool multiple = false;                    // open: choose several
  std::vector<Filter> filters;
};

enum class MessageKind { info, warning, error };
enum class Buttons { ok, ok_cancel, yes_no };

struct MessageRequest {
  std::optional<std::string> title;
  std::string message;
  MessageKind kind = MessageKind::info;
  Buttons buttons = Buttons::ok;
};

// The page's arguments read into a request; unknown or mistyped fields take their defaults.
FileRequest file_request(const Json& args, bool save);
MessageRequest message_request(const Json& args);

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen paths; nothing when the user cancelled. `parent` is the calling window's label.
  virtual void choose_file(std::string_view parent, const FileRequest& request,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // True for OK or Yes, false otherwise.
  virtual void show_message(std::string_view parent, const MessageRequest& request,
                            std::function<void(bool)> done) = 0;
};

// Where a file dialog opens: the request's folder when its default path names one (an absolute
// path: a folder, or a file in an existing folder), else the last folder a dialog was
// answered in while that still exists, else the user's home. `name` is the file name a save
// dialog proposes (from the default path), empty otherwise.
struct StartIn {
  std::string folder;
  std::string name;
  bool operator==(const StartIn&) const = default;
};
StartIn start_in(const FileRequest& request, const std::string& last_folder, const std::string& home);
// The folder to remember from a dialog's answer: the chosen folder, or the chosen file's folder.
std::string answered_folder(const FileRequest& request, const std::vector<std::string>& chosen);

// The bridge's answer to a file request: the chosen path (a list with "multiple"), or null
// when the user cancelled.
Json file_answer(const FileRequest& request, const std::optional<std::vector<std::string>>& chosen);

}  // namespace platform::dialogs
