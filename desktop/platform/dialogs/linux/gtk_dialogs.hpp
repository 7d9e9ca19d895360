// The dialogs as GTK shows them: the desktop's file chooser (through the portal when one
// runs) and GTK message dialogs, modal over the calling window when it is on screen.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dialogs/dialogs.hpp"

typedef struct _GtkWindow GtkWindow;

namespace platform::dialogs::gtk {

class GtkDialogs : public Dialogs {
 public:
  // native_window: the GtkWindow of a window label; null for none (the dialog then has no
  // parent: an offscreen page's, for instance).
  explicit GtkDialogs(std::function<GtkWindow*(std::string_view label)> native_window);
  void choose_file(std::string_view parent, const FileRequest& request,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void show_message(std::string_view parent, const MessageRequest& request, std::function<void(bool)> done) override;

 private:
  std::function<GtkWindow*(std::string_view)> native_window_;
  // The folder of the last answered file dialog (shared with dialogs still open).
  std::shared_ptr<std::string> last_folder_ = std::make_shared<std::string>();
};

}  // namespace platform::dialogs::gtk
