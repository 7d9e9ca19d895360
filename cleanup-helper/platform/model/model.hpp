// The on-device language model behind the clean-up helper: whether it can be used, sessions
// with standing instructions and no history, an optional prewarm, and one greedy answer per
// prompt.
//
//   auto session = model.session(instructions);   // serves one call
//   session->prewarm();                            // returns at once
//   auto text = session->respond(prompt, stop);    // blocks until the model answers
//
// The request loop's thread calls `availability` and `session`; `respond` runs on one thread
// per session, several sessions at once. A session never serves two calls at the same time.
//
// Back ends: linux/ (no language model on this system: unavailable, every call fails) and
// fake/ (a scripted model for tests).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/error.hpp"

namespace cleanup_helper::model {

struct Availability {
  enum class Kind {
    available,
    device_not_eligible,  // this computer can't run the model
    not_enabled,          // the user hasn't turned the model on
    not_ready,            // the model is still being made ready
    other,                // a reason known only by its name
  };
  Kind kind = Kind::available;
  std::string name;  // the printed name of an `other` reason
};

class Session {
 public:
  virtual ~Session() = default;
  // Asks the system to load what the session needs before its first call; never blocks.
  virtual void prewarm() = 0;
  // The model's text for a prompt, sampled greedily (the most likely token at each step, no
  // length limit). Fails with the model's own description. A stop request asks a call still
  // running to give up; its result is then thrown away by the caller.
  virtual mivona::Result<std::string> respond(const std::string& prompt, std::stop_token stop) = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Availability availability() = 0;
  // A new session with the given standing instructions and no tools.
  virtual std::unique_ptr<Session> session(const std::string& instructions) = 0;
};

}  // namespace cleanup_helper::model
