// The CLIPBOARD selection through GTK. GTK's clipboard lives on the main thread: calls from
// other threads post their work there and wait; calls on the main thread run the main loop
// until their answer comes. Whatever this process puts on the clipboard is served from the
// main loop for as long as it owns the selection.
#pragma once

#include <chrono>

#include "platform/app/app.hpp"
#include "platform/clipboard/clipboard.hpp"

namespace platform::clipboard::gtk {

class SelectionClipboard : public Clipboard {
 public:
  // `owner_timeout`: how long a read waits for the clipboard's owner to answer.
  explicit SelectionClipboard(App& app, std::chrono::milliseconds owner_timeout = std::chrono::seconds(2));

  mivona::Result<std::optional<std::string>> read_text() override;
  mivona::Result<ClipboardContents> read_all() override;
  mivona::Status write_text(std::string_view text) override;
  mivona::Status write_all(const ClipboardContents& contents) override;

  // Saved contents larger than this in total keep only the formats read before the limit.
  static constexpr size_t kMaxSavedBytes = 64u << 20;

 private:
  App& app_;
  std::chrono::milliseconds owner_timeout_;
};

}  // namespace platform::clipboard::gtk
