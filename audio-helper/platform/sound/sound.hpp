// The sound server as the audio helper sees it: which clients record (for `monitor`), which
// play (for `tap`), and one capture of what a single playing client plays, delivered as
// 16 kHz mono 32-bit float samples (the server converts rate and channels).
// Linux back end: PulseAudio's client library, also served by PipeWire
// (platform/sound/pulse). Fake: platform/sound/fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace helper::platform::sound {

// A recording stream of some client (a source output).
struct Recorder {
  std::optional<int64_t> pid;  // `application.process.id`, when the client gave one
  bool corked = false;         // paused: it takes no audio now
  bool from_monitor = false;   // it records what a sink plays, not an input device
  bool muted = false;          // the stream is muted: the server hands it silence
  std::string application_id;  // `application.id`
  std::string flatpak_id;      // the Flatpak application id of its process
  std::string binary;          // `application.process.binary`
};

// A playback stream of some client (a sink input).
struct Player {
  uint32_t index = 0;          // the server's id of the stream
  std::optional<int64_t> pid;  // `application.process.id` of its client
  bool corked = false;         // paused: it plays nothing now
  bool from_client = true;     // false for streams that the server's own modules make (loopbacks,
                               // combined outputs), which carry audio already played elsewhere
};

// Called on the server's event thread with each buffer of captured samples; must not block.
using SamplesCallback = std::function<void(const float* samples, size_t count)>;
// Called on the server's event thread once when a capture ends by itself (its player went
// away, the server dropped it).
using EndedCallback = std::function<void(const std::string& why)>;

// A running capture of one player. Destroying it stops the callbacks before it returns.
class Capture {
 public:
  virtual ~Capture() = default;
};

// One connection to the server. Its calls block until the server answers; any thread.
class Connection {
 public:
  virtual ~Connection() = default;
  // False once the server has gone away; every later call fails.
  virtual bool alive() = 0;
  virtual mivona::Result<std::vector<Recorder>> recorders() = 0;
  // Fails when the server has no default output.
  virtual mivona::Status has_output() = 0;
  virtual mivona::Result<std::vector<Player>> players() = 0;
  // Calls `changed` (on the event thread, must not block) whenever a player appears, changes
  // or goes away, and `lost` once if the server goes away.
  virtual mivona::Status follow_players(std::function<void()> changed, std::function<void()> lost) = 0;
  // The same for the recording streams (recorders). A connection follows one of the two.
  virtual mivona::Status follow_recorders(std::function<void()> changed, std::function<void()> lost) = 0;
  // Captures what the player `index` plays, as 16 kHz mono f32.
  virtual mivona::Result<std::unique_ptr<Capture>> capture(uint32_t index, SamplesCallback samples,
                                                          EndedCallback ended) = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  // A new connection named `client_name`; fails when no server answers.
  virtual mivona::Result<std::unique_ptr<Connection>> connect(const std::string& client_name) = 0;
};

}  // namespace helper::platform::sound
