/*
 * Answers dialog requests at once from scripted values. Each call records its request and copies
 * the answer under mutex_, then runs the callback on the calling thread before returning. A
 * scripted answer isn't used up: it serves each later request until it is replaced.
 */
#include "platform/dialogs/fake/fake_dialogs.hpp"

namespace platform::dialogs::fake {

void FakeDialogs::choose_file(std::string_view parent, const FileRequest& request,
                              std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::optional<std::vector<std::string>> chosen;
  {
    std::lock_guard lock(mutex_);
    // The parent's label is part of the record: "open Open over main" for an untitled request from
    // "main".
    requests_.push_back(std::string(request.save ? "save " : "open ") + request.title + " over " + std::string(parent));
    file_requests_.push_back(request);
    chosen = chosen_;
  }
  // Called after the lock is released, so the callback may use this object again without deadlock.
  done(std::move(chosen));
}

void FakeDialogs::show_message(std::string_view parent, const MessageRequest& request,
                               std::function<void(bool)> done) {
  bool accepted;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back("message " + request.message + " over " + std::string(parent));
    accepted = accepted_;
  }
  done(accepted);
}

void FakeDialogs::answer_files(std::optional<std::vector<std::string>> chosen) {
  std::lock_guard lock(mutex_);
  chosen_ = std::move(chosen);
}

void FakeDialogs::answer_message(bool accepted) {
  std::lock_guard lock(mutex_);
  accepted_ = accepted;
}

std::vector<std::string> FakeDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FileRequest> FakeDialogs::file_requests() const {
  std::lock_guard lock(mutex_);
  return file_requests_;
}

}  // namespace platform::dialogs::fake
