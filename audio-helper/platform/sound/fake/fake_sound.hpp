// A sound server in memory: tests set the recorders and players it reports, make it fail or
// go away, and play samples into the captures the helper opened.
#pragma once

#include <map>
#include <mutex>

#include "audio-helper/platform/sound/sound.hpp"

namespace helper::platform::sound::fake {

class FakeServer : public Server, public std::enable_shared_from_this<FakeServer> {
 public:
  mivona::Result<std::unique_ptr<Connection>> connect(const std::string& client_name) override;

  // What the server reports.
  void set_recorders(std::vector<Recorder> r);  // tells followers of the recorders
  void set_players(std::vector<Player> p);  // tells followers that something changed
  void set_has_output(bool yes);
  // Refuse new connections; `drop` also ends the ones made.
  void set_down(bool down, bool drop = true);
  // Players whose capture can't be opened; following that fails.
  void fail_capture(uint32_t index);
  void fail_follow(bool yes);

  // Hands samples to the open capture of player `index` (as the event thread would).
  void play(uint32_t index, const std::vector<float>& samples);
  // Ends the capture of player `index` by itself (the server dropped it).
  void end_capture(uint32_t index);
  // Player indexes with an open capture.
  std::vector<uint32_t> capturing();
  size_t connections_made();

 private:
  friend class FakeConnection;
  friend class FakeCapture;
  struct Open {
    SamplesCallback samples;
    EndedCallback ended;
  };
  std::mutex mutex_;
  std::vector<Recorder> recorders_;
  std::vector<Player> players_;
  bool has_output_ = true;
  bool down_ = false;
  bool follow_fails_ = false;
  uint64_t generation_ = 0;  // connections of an older generation are gone
  size_t connections_ = 0;
  std::vector<uint32_t> failing_;
  std::map<uint32_t, Open> captures_;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> followers_;  // of the players
  std::vector<std::pair<std::function<void()>, std::function<void()>>> recorder_followers_;
};

}  // namespace helper::platform::sound::fake
