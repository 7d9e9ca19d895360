/*
 * Turns the sound server's recording streams into JSON lines, printed when the text changes. run
 * alternates Monitor::pass, which connects if needed, reads the streams and compares the new line
 * with the last, and Monitor::wait, which blocks until there is news. The server's callbacks and
 * wait share only the News record, guarded by its mutex.
 */
#include "audio-helper/monitor.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/app_identity.hpp"
#include "audio-helper/io.hpp"

namespace helper::monitor {

std::vector<Entry> running_inputs(const std::vector<platform::sound::Recorder>& recorders) {
  std::vector<Entry> entries;
  for (const auto& r : recorders) {
    if (r.corked || r.from_monitor) continue;
    // Streams without a pid all count as pid 0 and so share one entry.
    int64_t pid = r.pid.value_or(0);
    auto seen = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.pid == pid; });
    if (seen != entries.end()) {
      seen->muted = seen->muted && r.muted;  // one stream the call hears is enough
      continue;
    }
    entries.push_back({pid, mivona::app_identity::identity(r.application_id, r.flatpak_id, r.binary), r.muted});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
  return entries;
}

std::string line(const std::vector<Entry>& entries) {
  auto inputs = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json input = {{"pid", e.pid}, {"bundle", e.bundle}};
    if (e.muted) input["muted"] = true;
    inputs.push_back(std::move(input));
  }
  nlohmann::ordered_json object = {{"inputs", std::move(inputs)}};
  // Names come from other programs: bytes that aren't UTF-8 are replaced, never fatal.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<Entry> Monitor::entries() {
  if (connection_ && !connection_->alive()) connection_.reset();
  if (!connection_) {
    following_ = false;
    auto c = server_->connect("Mivona microphone monitor");
    if (!c) return {};
    connection_ = std::move(*c);
    // The callback holds its own share of News and not `this`, so News stays alive as long as the
    // callback does.
    auto tell = [news = news_] {
      std::lock_guard lock(news->mutex);
      news->came = true;
      news->cv.notify_all();
    };
    // Following starts before the streams are read, so a change between the two sets `came` and
    // makes the next wait() return at once.
    following_ = static_cast<bool>(connection_->follow_recorders(tell, tell));
  }
  auto recorders = connection_->recorders();
  if (!recorders) {
    connection_.reset();
    return {};
  }
  return running_inputs(*recorders);
}

void Monitor::wait() {
  if (!connection_ || !following_) return;
  std::unique_lock lock(news_->mutex);
  news_->cv.wait(lock, [&] { return news_->came; });
  // Cleared before the next pass reads the streams, so news that arrives during that pass is kept
  // for the following wait().
  news_->came = false;
}

std::optional<std::string> Monitor::pass() {
  std::string text = line(entries());
  // Nothing is stored before the first pass, so even an empty list is printed once.
  if (last_ && *last_ == text) return std::nullopt;
  last_ = text;
  return text;
}

void run(platform::Facilities& facilities) {
  Monitor monitor(facilities.sound);
  for (;;) {
    if (auto text = monitor.pass()) {
      std::fputs(text->c_str(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    // Sleeping before waiting folds a burst of changes within that second into one pass.
    facilities.clock->sleep_for(std::chrono::seconds(1));
    monitor.wait();
  }
}

}  // namespace helper::monitor
