// Dialogs for tests: every request is recorded in order ("open <title>", "save <title>",
// "message <text>"), and answered at once with what the test scripted (by default: cancelled,
// and false for messages).
#pragma once

#include <mutex>

#include "platform/dialogs/dialogs.hpp"

namespace platform::dialogs::fake {

class FakeDialogs : public Dialogs {
 public:
  void choose_file(std::string_view parent, const FileRequest& request,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void show_message(std::string_view parent, const MessageRequest& request, std::function<void(bool)> done) override;

  void answer_files(std::optional<std::vector<std::string>> chosen);
  void answer_message(bool accepted);
  std::vector<std::string> requests() const;
  // Every file request whole (default path, filters), in order.
  std::vector<FileRequest> file_requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<FileRequest> file_requests_;
  std::optional<std::vector<std::string>> chosen_;
  bool accepted_ = false;
};

}  // namespace platform::dialogs::fake
