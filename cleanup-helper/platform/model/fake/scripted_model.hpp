// A scripted model for tests: it answers from a table, can fail, stall or answer bytes that
// are not UTF-8, and records every session, prewarm and call with its instructions and
// prompt, in memory and, when the script names one, as JSON lines in a journal file (for
// tests that drive the helper program from outside).
//
// The script, a JSON object:
//   "availability": "available" (the default), "device_not_eligible", "not_enabled",
//                   "not_ready", or any other text (an unknown reason of that name)
//   "journal":      a file to append the records to (optional)
//   "answers":      [{"match": text found in the prompt,
//                     then one of "text": the answer, "fail": the failure's description,
//                     "bytes": [byte values] (the answer's raw bytes), "stall": true (never
//                     answers until stopped), "exit": true (the program ends at once with
//                     status 3, as in a crash); optionally "delay_ms": wait before answering}]
// A prompt that no entry matches is answered with what stands between its <dictation> or
// <transcript> tags, as an echo.
//
// Records: {"event":"session","session":n,"instructions":...}, {"event":"prewarm","session":n},
// {"event":"respond","session":n,"prompt":...}; sessions are numbered from 1.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/model/model.hpp"

namespace cleanup_helper::model {

class ScriptedModel : public Model {
 public:
  static mivona::Result<std::unique_ptr<ScriptedModel>> from_json(const mivona::Json& script);
  static mivona::Result<std::unique_ptr<ScriptedModel>> from_file(const std::filesystem::path& script);

  Availability availability() override;
  std::unique_ptr<Session> session(const std::string& instructions) override;

  // Every record so far, in the order written.
  std::vector<mivona::Json> journal() const;
  // Adds a record of the caller's own (the scripted program notes each request it reads).
  void record(mivona::Json entry);

  struct Answer {
    std::string match;
    std::optional<std::string> text;
    std::optional<std::string> fail;
    bool stall = false;
    bool exit = false;  // the whole program ends at once, as in a crash
    int delay_ms = 0;
  };

 private:
  friend class ScriptedSession;
  mivona::Result<std::string> answer(const std::string& prompt, std::stop_token stop);

  Availability availability_;
  std::vector<Answer> answers_;
  std::optional<std::filesystem::path> journal_file_;
  mutable std::mutex mutex_;
  std::vector<mivona::Json> journal_;
  int sessions_ = 0;
};

}  // namespace cleanup_helper::model
