/*
 * Keeps clipboard contents in memory for tests. The four facility calls first check for a scripted
 * failure, and a write that passes replaces the contents and adds a line to the log. set() and
 * set_text() change the contents without a log entry or a failure check, as another application
 * would. Each access holds mutex_, and results are copies.
 */
#include "platform/clipboard/fake/fake_clipboard.hpp"

namespace platform::clipboard::fake {

ClipboardContents FakeClipboard::text_contents(std::string text) {
  ClipboardContents c;
  c.formats.push_back(ClipboardFormat{"UTF8_STRING", 8, {text.begin(), text.end()}});
  // Comes after the bytes are copied out of text; moved earlier, it would leave the format without
  // its data.
  c.text = std::move(text);
  return c;
}

mivona::Result<std::optional<std::string>> FakeClipboard::read_text() {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return mivona::Error(*fail_reads_);
  return contents_.text;
}

mivona::Result<ClipboardContents> FakeClipboard::read_all() {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return mivona::Error(*fail_reads_);
  return contents_;
}

mivona::Status FakeClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return mivona::Error(*fail_writes_);
  contents_ = text_contents(std::string(text));
  writes_.push_back("text:" + std::string(text));
  return {};
}

mivona::Status FakeClipboard::write_all(const ClipboardContents& contents) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return mivona::Error(*fail_writes_);
  contents_ = contents;
  writes_.push_back("all:" + std::to_string(contents.formats.size()));
  return {};
}

void FakeClipboard::set(ClipboardContents contents) {
  std::lock_guard lock(mutex_);
  contents_ = std::move(contents);
}

// Leaves the locking to set(), since mutex_ isn't recursive.
void FakeClipboard::set_text(std::string text) { set(text_contents(std::move(text))); }

ClipboardContents FakeClipboard::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

std::vector<std::string> FakeClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void FakeClipboard::fail_reads(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_reads_ = std::move(message);
}

void FakeClipboard::fail_writes(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_writes_ = std::move(message);
}

}  // namespace platform::clipboard::fake
