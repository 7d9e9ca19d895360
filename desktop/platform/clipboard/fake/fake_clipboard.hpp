// An in-memory clipboard that records every write, with failures on demand.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/clipboard.hpp"

namespace platform::clipboard::fake {

class FakeClipboard : public Clipboard {
 public:
  mivona::Result<std::optional<std::string>> read_text() override;
  mivona::Result<ClipboardContents> read_all() override;
  mivona::Status write_text(std::string_view text) override;
  mivona::Status write_all(const ClipboardContents& contents) override;

  // What another application does: put contents on the clipboard.
  void set(ClipboardContents contents);
  void set_text(std::string text);  // plain text in one format
  ClipboardContents contents() const;
  // Every write through the facility, in order: "text:<text>" or "all:<n formats>".
  std::vector<std::string> writes() const;

  void fail_reads(std::optional<std::string> message);
  void fail_writes(std::optional<std::string> message);

  static ClipboardContents text_contents(std::string text);

 private:
  mutable std::mutex mutex_;
  ClipboardContents contents_;
  std::vector<std::string> writes_;
  std::optional<std::string> fail_reads_, fail_writes_;
};

}  // namespace platform::clipboard::fake
