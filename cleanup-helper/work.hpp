// The work behind the clean-up helper's requests: whether the model can be used (`status`),
// one session kept warm ahead of a clean-up (`prewarm`), dictated text cleaned line by line
// (`refine`) and a recording named from the start of its transcript (`title`).
//
// `handle` runs on the request loop's thread, which owns the warm slot; the only parallel
// work is the model calls of one refine, one thread per non-blank line, each with a session
// of its own, all finished before `handle` returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/model/model.hpp"
#include "requests.hpp"

namespace cleanup_helper {

// How many characters (user-perceived characters: a letter with its combining marks, an
// emoji sequence) of a transcript go into the title prompt.
inline constexpr size_t kTitleInputLimit = 6000;

// How many lines of one clean-up go to the model at the same time.
inline constexpr size_t kParallelCalls = 16;

class Work {
 public:
  explicit Work(model::Model& model) : model_(model) {}

  // The reply entries for one request; never fails (a failure is an `error` entry).
  Reply handle(const Request& request);

  bool warm() const { return warm_ != nullptr; }

 private:
  Reply status();
  void prewarm();
  Reply refine(const std::string& text, const std::optional<Context>& context);
  Reply title(const std::string& text);

  model::Model& model_;
  std::unique_ptr<model::Session> warm_;
};

// The prompt for one line of dictated text: a <context> block of the labelled values that
// are present and not empty, then the line inside <dictation> tags.
std::string prompt(std::string_view line, const std::optional<Context>& context);

// The first `count` user-perceived characters of a text (all of it when shorter).
std::string_view first_characters(std::string_view text, size_t count);

// A title answer as it is returned: white space and line breaks trimmed from both ends, then
// once the marks " ' “ ” . # * from both ends.
std::string tidy_title(std::string_view answer);

// Trims the platform's white space (Unicode space separators and tab) from both ends, or
// that set plus the line breaks.
std::string_view trim_spaces(std::string_view text);
std::string_view trim_spaces_and_newlines(std::string_view text);

}  // namespace cleanup_helper
