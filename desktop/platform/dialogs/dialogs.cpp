/*
 * Turns the pages' JSON into dialog requests and the user's choice back into JSON, with no toolkit
 * calls. file_request() and message_request() read the arguments, start_in() picks the folder a
 * file dialog opens in, answered_folder() gives the one to remember for the next start_in(), and
 * file_answer() shapes the reply. Apart from the folder checks on disk, results depend on the
 * arguments alone.
 */
#include "platform/dialogs/dialogs.hpp"

#include <filesystem>

namespace platform::dialogs {
namespace {

std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool bool_arg(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

}  // namespace

FileRequest file_request(const Json& args, bool save) {
  FileRequest r;
  r.save = save;
  r.title = text_arg(args, "title").value_or(save ? "Save" : "Open");
  r.default_path = text_arg(args, "defaultPath");
  // A save dialog yields one file, so both flags stay off whatever the page sent.
  r.directory = !save && bool_arg(args, "directory");
  r.multiple = !save && bool_arg(args, "multiple");
  if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
    for (const Json& f : args["filters"]) {
      // Skips just this entry; the filters around it are kept.
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
      Filter filter;
      filter.name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
      for (const Json& ext : f["extensions"])
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      r.filters.push_back(std::move(filter));
    }
  }
  return r;
}

StartIn start_in(const FileRequest& request, const std::string& last_folder, const std::string& home) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overload gives false instead of throwing when a path can't be examined.
  auto is_folder = [&ec](const fs::path& p) { return !p.empty() && p.is_absolute() && fs::is_directory(p, ec); };
  StartIn start;
  if (request.default_path && !request.default_path->empty()) {
    const fs::path p(*request.default_path);
    if (is_folder(p)) {
      start.folder = p.string();
      return start;
    }
    // Set before the folder is checked, so the name survives a bad folder. Saving to
    // "/data/notes/a.txt" gives folder "/data/notes" and name "a.txt"; a bare "a.txt" keeps the
    // name but falls through to last_folder or home.
    if (request.save) start.name = p.filename().string();
    if (is_folder(p.parent_path())) {
      start.folder = p.parent_path().string();
      return start;
    }
  }
  start.folder = is_folder(last_folder) ? last_folder : home;
  return start;
}

std::string answered_folder(const FileRequest& request, const std::vector<std::string>& chosen) {
  // An empty result means there is no folder to remember.
  if (chosen.empty()) return {};
  const std::filesystem::path first(chosen.front());
  return request.directory ? first.string() : first.parent_path().string();
}

MessageRequest message_request(const Json& args) {
  MessageRequest r;
  r.title = text_arg(args, "title");
  r.message = text_arg(args, "message").value_or("");
  std::string kind = text_arg(args, "kind").value_or("info");
  r.kind = kind == "warning" ? MessageKind::warning : kind == "error" ? MessageKind::error : MessageKind::info;
  std::string buttons = text_arg(args, "buttons").value_or("ok");
  r.buttons = buttons == "okCancel" ? Buttons::ok_cancel : buttons == "yesNo" ? Buttons::yes_no : Buttons::ok;
  return r;
}

Json file_answer(const FileRequest& request, const std::optional<std::vector<std::string>>& chosen) {
  if (!chosen) return Json(nullptr);
  // With multiple, even a single path comes back as a list, and an empty choice as an empty list,
  // not null.
  if (request.multiple) return Json(*chosen);
  return chosen->empty() ? Json(nullptr) : Json(chosen->front());
}

}  // namespace platform::dialogs
