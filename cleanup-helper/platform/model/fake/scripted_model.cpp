/*
 * Plays the language model from a table read out of a JSON script. A prompt goes from
 * ScriptedSession::respond into the journal and then to ScriptedModel::answer, which takes the
 * first fitting entry or echoes the tagged text. Sessions hold just a number and a reference, so
 * the model must outlive them. The table is filled before from_json hands the model out and isn't
 * changed afterwards, so concurrent calls read it without a lock; the journal and the session
 * counter change under mutex_.
 */
#include "platform/model/fake/scripted_model.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace cleanup_helper::model {

using mivona::Json;

class ScriptedSession : public Session {
 public:
  ScriptedSession(ScriptedModel& model, int number) : model_(model), number_(number) {}
  void prewarm() override { model_.record({{"event", "prewarm"}, {"session", number_}}); }
  mivona::Result<std::string> respond(const std::string& prompt, std::stop_token stop) override {
    // Recorded before answering, so that a call that stalls, fails or ends the program still shows
    // in the journal.
    model_.record({{"event", "respond"}, {"session", number_}, {"prompt", prompt}});
    return model_.answer(prompt, stop);
  }

 private:
  ScriptedModel& model_;
  int number_;
};

namespace {

// Searches for the last closing tag, so a closing tag inside the text is kept. Without an opening
// tag the whole text comes back; without a closing tag after it, everything behind the opening
// one.
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return text;
  a += open.size();
  size_t b = text.rfind(close);
  return b == std::string::npos || b < a ? text.substr(a) : text.substr(a, b - a);
}

// Waits until stopped or the time is up; true when stopped.
bool wait_or_stop(std::stop_token stop, std::optional<std::chrono::milliseconds> limit) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so a spurious wake-up goes back to waiting and only a stop
  // request ends this wait.
  if (!limit) return cv.wait(lock, stop, [] { return false; }), true;
  return cv.wait_for(lock, stop, *limit, [] { return false; }), stop.stop_requested();
}

}  // namespace

// The handler around the whole body turns the exceptions the JSON library throws for a wrongly
// typed value into an error, and the half-filled model is discarded.
mivona::Result<std::unique_ptr<ScriptedModel>> ScriptedModel::from_json(const Json& script) try {
  if (!script.is_object()) return mivona::Error("the script isn't a JSON object");
  auto model = std::unique_ptr<ScriptedModel>(new ScriptedModel());
  std::string availability = script.value("availability", std::string("available"));
  using Kind = Availability::Kind;
  if (availability == "available") model->availability_ = {Kind::available, {}};
  else if (availability == "device_not_eligible") model->availability_ = {Kind::device_not_eligible, {}};
  else if (availability == "not_enabled") model->availability_ = {Kind::not_enabled, {}};
  else if (availability == "not_ready") model->availability_ = {Kind::not_ready, {}};
  else model->availability_ = {Kind::other, availability};
  if (script.contains("journal")) model->journal_file_ = script["journal"].get<std::string>();
  for (const Json& a : script.value("answers", Json::array())) {
    Answer answer;
    answer.match = a.value("match", std::string());
    if (a.contains("text")) answer.text = a["text"].get<std::string>();
    if (a.contains("fail")) answer.fail = a["fail"].get<std::string>();
    if (a.contains("bytes")) {
      std::string bytes;
      // Each number becomes one raw byte, so 255 gives 0xff; "bytes" replaces a "text" in the same
      // entry.
      for (const Json& b : a["bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
      answer.text = bytes;
    }
    answer.stall = a.value("stall", false);
    answer.exit = a.value("exit", false);
    answer.delay_ms = a.value("delay_ms", 0);
    model->answers_.push_back(std::move(answer));
  }
  return model;
} catch (const std::exception& e) {
  return mivona::err("a value of the script has the wrong type: {}", e.what());
}

mivona::Result<std::unique_ptr<ScriptedModel>> ScriptedModel::from_file(const std::filesystem::path& script) {
  std::ifstream in(script, std::ios::binary);
  if (!in) return mivona::err("couldn't read the script {}", script.string());
  std::stringstream text;
  text << in.rdbuf();
  auto j = mivona::parse_json(text.str());
  if (!j) return std::move(j).error().context("reading the script " + script.string());
  return from_json(*j);
}

Availability ScriptedModel::availability() { return availability_; }

std::unique_ptr<Session> ScriptedModel::session(const std::string& instructions) {
  int number;
  {
    std::lock_guard lock(mutex_);
    number = ++sessions_;
  }
  // Called after the lock above is released: record takes the same mutex, which can't be locked
  // twice by one thread.
  record({{"event", "session"}, {"session", number}, {"instructions", instructions}});
  return std::make_unique<ScriptedSession>(*this, number);
}

std::vector<Json> ScriptedModel::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void ScriptedModel::record(Json entry) {
  std::lock_guard lock(mutex_);
  if (journal_file_) {
    // The file is opened and closed for each record, so earlier records are already written out if
    // the program ends abruptly.
    std::ofstream out(*journal_file_, std::ios::app | std::ios::binary);
    out << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  }
  journal_.push_back(std::move(entry));
}

mivona::Result<std::string> ScriptedModel::answer(const std::string& prompt, std::stop_token stop) {
  for (const Answer& a : answers_) {
    // An entry without "match" has an empty one, which is found in every prompt, so entries after
    // it are never reached.
    if (prompt.find(a.match) == std::string::npos) continue;
    if (a.exit) std::_Exit(3);
    if (a.stall) {
      wait_or_stop(stop, std::nullopt);
      return mivona::Error("stopped");
    }
    // The delay comes before the failure check, so an entry with both fails late.
    if (a.delay_ms > 0 && wait_or_stop(stop, std::chrono::milliseconds(a.delay_ms))) return mivona::Error("stopped");
    if (a.fail) return mivona::Error(*a.fail);
    return a.text.value_or("");
  }
  if (prompt.find("<dictation>") != std::string::npos) return between(prompt, "<dictation>", "</dictation>");
  return between(prompt, "<transcript>", "</transcript>");
}

}  // namespace cleanup_helper::model
