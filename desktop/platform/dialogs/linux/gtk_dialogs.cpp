/*
 * Shows GTK's file and message dialogs without blocking the caller. Each method builds a dialog
 * from the request, moves the callback into a heap-allocated FileCall or MessageCall, connects the
 * response signal and returns once the dialog is shown. The response handler later works out the
 * answer, runs the callback and releases both the call and the dialog. last_folder_ links one file
 * dialog to the next: answered_folder() supplies it and start_in() reads it.
 */
#include "platform/dialogs/linux/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

namespace platform::dialogs::gtk {
namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<Filter>& filters) {
  for (const Filter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& e : f.extensions) {
      // Patterns are matched with case, so "wav" is added as both *.wav and *.WAV; a mixed form
      // such as *.Wav isn't covered.
      gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gchar* upper = g_ascii_strup(e.c_str(), -1);
      gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
      g_free(upper);
    }
    // The chooser takes ownership of the new filter, so it isn't unreferenced here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// What the response handler needs after choose_file() has returned; the handler deletes it.
struct FileCall {
  std::function<void(std::optional<std::vector<std::string>>)> done;
  bool multiple = false;
};

struct MessageCall {
  std::function<void(bool)> done;
};

}  // namespace

GtkDialogs::GtkDialogs(std::function<GtkWindow*(std::string_view)> native_window)
    : native_window_(std::move(native_window)) {}

void GtkDialogs::choose_file(std::string_view parent_label, const FileRequest& request,
                             std::function<void(std::optional<std::vector<std::string>>)> done) {
  // Without a parent window the dialog still opens, but isn't modal.
  GtkWindow* parent = native_window_ ? native_window_(parent_label) : nullptr;
  GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Never the program's working directory: the home folder or the last one used.
  const StartIn start = start_in(request, *last_folder_, g_get_home_dir());
  gtk_file_chooser_set_current_folder(chooser, start.folder.c_str());
  // The name is filled only for save requests, the one mode in which GTK accepts a proposed name.
  if (!start.name.empty()) gtk_file_chooser_set_current_name(chooser, start.name.c_str());
  add_filters(chooser, request.filters);
  // Captures last_folder_ and a copy of the request rather than this, because the answer comes
  // after choose_file() has returned.
  auto remember = [last = last_folder_, request](const std::optional<std::vector<std::string>>& chosen) {
    if (!chosen) return;
    // A cancelled dialog or an empty list leaves the remembered folder as it was.
    if (std::string folder = answered_folder(request, *chosen); !folder.empty()) *last = folder;
  };
  auto* call = new FileCall{[done = std::move(done), remember](std::optional<std::vector<std::string>> chosen) {
                              // Runs first, so a dialog opened from within done already starts in
                              // the new folder, and because the next line moves chosen away.
                              remember(chosen);
                              done(std::move(chosen));
                            },
                            request.multiple};
  // The lambda captures nothing, so the + can turn it into the plain function pointer that GTK
  // calls; its state travels in data.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* call = static_cast<FileCall*>(data);
                     std::optional<std::vector<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // From here the answer is a list, possibly empty; any other response leaves
                       // it unset, which means cancelled.
                       chosen.emplace();
                       GtkFileChooser* c = GTK_FILE_CHOOSER(d);
                       if (call->multiple) {
                         GSList* files = gtk_file_chooser_get_filenames(c);
                         for (GSList* l = files; l; l = l->next) chosen->push_back(static_cast<char*>(l->data));
                         // Both the list and its strings belong to the caller, and the paths have
                         // been copied by now.
                         g_slist_free_full(files, g_free);
                       } else if (gchar* f = gtk_file_chooser_get_filename(c)) {
                         chosen->push_back(f);
                         g_free(f);
                       }
                     }
                     call->done(std::move(chosen));
                     delete call;
                     // Drops the reference held since gtk_file_chooser_native_new(); until now it
                     // kept the dialog alive while the user was choosing.
                     g_object_unref(d);
                   }),
                   call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkDialogs::show_message(std::string_view parent_label, const MessageRequest& request,
                              std::function<void(bool)> done) {
  GtkWindow* parent = native_window_ ? native_window_(parent_label) : nullptr;
  GtkMessageType type = request.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                        : request.kind == MessageKind::error ? GTK_MESSAGE_ERROR
                                                             : GTK_MESSAGE_INFO;
  GtkButtonsType b = request.buttons == Buttons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                     : request.buttons == Buttons::yes_no  ? GTK_BUTTONS_YES_NO
                                                           : GTK_BUTTONS_OK;
  // The message goes in through "%s", so a percent sign in it, as in "50% done", is shown as it is
  // and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type, b, "%s",
                                             request.message.c_str());
  if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
  auto* call = new MessageCall{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* call = static_cast<MessageCall*>(data);
                     // Cancel, No and closing the window all arrive as other responses and give
                     // false.
                     call->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     delete call;
                     // Frees the dialog, which GTK keeps alive as a top-level window until it is
                     // destroyed.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   call);
  gtk_widget_show(dialog);
}

}  // namespace platform::dialogs::gtk
