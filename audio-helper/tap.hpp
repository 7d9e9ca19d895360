// The `tap` verb: what the machine plays, without what the given processes play, as raw
// little-endian 32-bit float samples, mono, 16,000 per second, on standard output until
// standard input ends (status 0) or SIGTERM (status 0).
//
// The sound server mixes every client into its outputs, so there is no mix without some
// clients to capture. Instead the tap captures each playing stream on its own (converted by
// the server to 16 kHz mono) except those of excluded processes and of the server's own
// modules, follows streams as they start, pause and end, and mixes them here. The captures run
// on the server's clock in fragments of their own; the mixer keeps them within a bounded drift
// of each other and of this machine's clock, so the output neither stalls while nothing plays
// nor grows a backlog.
//
// Threads: the captures deliver on the sound server's event thread; everything else runs on
// the thread that calls run() (or, in tests, Tap's methods).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio-helper/platform/facilities.hpp"

namespace helper::tap {

constexpr uint32_t kRate = 16000;
// How far a stream may run ahead of the slowest, and the output behind this machine's clock:
// 100 ms, five of the server's 20 ms fragments.
constexpr size_t kDriftBound = kRate / 10;

// A process id argument: an optional "+" or "-", then decimal digits only, within the signed
// 32-bit range; nothing for anything else.
std::optional<int32_t> parse_pid(std::string_view text);

// The processes whose audio is left out: `own` first, then every argument that parses, in
// order.
std::vector<int64_t> exclusions(int32_t own, const std::vector<std::string>& args);

// Mixes streams that deliver at their own pace into one. Not thread-safe on its own.
class Mixer {
 public:
  explicit Mixer(size_t drift_bound = kDriftBound) : bound_(drift_bound) {}

  uint64_t add();                                   // a new live stream; its id
  void push(uint64_t id, const float* samples, size_t count);
  void end(uint64_t id);                            // no more samples will come; its rest still mixes in
  // The samples ready to go out now, given that by this machine's clock `due` samples should
  // have gone out since the start. Every live stream has had its say for all of them, or the
  // leader is `bound` ahead of it, or the output is `bound` behind the clock; what a stream
  // hasn't delivered by then is silence. Sums are limited to -1..1.
  std::vector<float> pull(uint64_t due);
  uint64_t emitted() const { return emitted_; }
  size_t live() const;

 private:
  struct Stream {
    std::vector<float> pending;
    bool ended = false;
  };
  size_t bound_;
  uint64_t next_id_ = 0;
  uint64_t emitted_ = 0;
  std::map<uint64_t, Stream> streams_;
};

// The capture of every playing stream that isn't excluded, kept current.
class Tap {
 public:
  Tap(platform::sound::Connection& connection, std::vector<int64_t> excluded);
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Checks the output, starts following the streams and captures the playing ones. Fails with
  // the message for the failure line: "no output device", "couldn't start capturing" (the
  // streams can't be followed, or none of the playing ones could be captured).
  mivona::Status start();
  // Brings the captures up to date when the streams changed since the last call. Fails (with
  // the failure line's message) once the server has gone away.
  mivona::Status update();
  // The mixed samples due by `due` (samples since the start by this machine's clock).
  std::vector<float> take(uint64_t due);
  // Stops every capture.
  void stop();
  // Player indexes captured now.
  std::set<uint32_t> captured() const;

 private:
  struct Source {
    uint64_t stream;
    std::unique_ptr<platform::sound::Capture> capture;
  };
  // Opens and closes captures for the streams playing now; how many couldn't be opened.
  mivona::Result<size_t> refresh();
  bool wanted(const platform::sound::Player& p) const;

  platform::sound::Connection& connection_;
  std::vector<int64_t> excluded_;
  std::map<uint32_t, Source> sources_;  // by player index

  // Shared with the event thread.
  mutable std::mutex mutex_;
  Mixer mixer_;
  bool changed_ = false;
  bool lost_ = false;
  std::set<uint64_t> ended_;  // streams whose capture ended by itself
};

// The verb: runs until standard input ends; returns the exit status or ends through io::fail.
int run(platform::Facilities& facilities, const std::vector<std::string>& args);

}  // namespace helper::tap
