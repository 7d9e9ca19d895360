// The desktop's clipboard (on X11 the CLIPBOARD selection), read and written as plain text,
// and also as a whole: every format its owner offers, so that contents which are not text
// (an image, a file list, rich text beside the plain text) can be put back unchanged.
//
// The application's facility record holds one clipboard: the GTK back end in linux/, served
// from the main loop, or a test's in-memory fake in fake/. Every call may be made from any
// thread and waits for its answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace platform::clipboard {

struct ClipboardFormat {
  std::string type;  // the target's name: "UTF8_STRING", "image/png", "text/html", ...
  int bits = 8;      // the size of one data item (8, 16 or 32)
  std::vector<uint8_t> data;
  friend bool operator==(const ClipboardFormat&, const ClipboardFormat&) = default;
};

struct ClipboardContents {
  std::vector<ClipboardFormat> formats;  // empty: the clipboard held nothing
  std::optional<std::string> text;       // its plain-text form, when it offers one
  bool empty() const { return formats.empty() && !text; }
  friend bool operator==(const ClipboardContents&, const ClipboardContents&) = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; nothing when it is empty or holds no text. Fails only when the
  // clipboard can't be reached or its owner doesn't answer.
  virtual mivona::Result<std::optional<std::string>> read_text() = 0;
  // Everything the clipboard holds, format by format.
  virtual mivona::Result<ClipboardContents> read_all() = 0;
  // Replaces the contents with the text; this process then serves it.
  virtual mivona::Status write_text(std::string_view text) = 0;
  // Replaces the contents with saved contents; this process then serves them.
  virtual mivona::Status write_all(const ClipboardContents& contents) = 0;
};

}  // namespace platform::clipboard
