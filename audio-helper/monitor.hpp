// The `monitor` verb: which processes record from an input device, as one JSON line
// {"inputs":[{"pid":…,"bundle":"…"},…]} written whenever it differs from the last one. A pass
// reads the recording streams at start and whenever the sound server tells of a change to
// them, at most once a second; while no server follows them (none answers, or it refuses),
// once a second.
// A process whose every running input stream is muted also carries "muted":true (muting
// the stream is how some clients and the desktop's sound settings mute a call).
//
// A process records when one of its recording streams is running (not paused) on a source
// that is not a monitor of an output. Its "bundle" is its identity (base/app_identity.hpp);
// a process with several such streams is listed once. A lost connection to the sound server
// reads as no process and is made again on the next pass.
//
// Main thread only; the server's news arrives on its own thread.
//
// desktop/protocol/audio-monitor.json holds example lines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio-helper/platform/facilities.hpp"

namespace helper::monitor {

struct Entry {
  int64_t pid = 0;     // 0 when the client gave none
  std::string bundle;  // the identity, "" when it has none
  bool muted = false;  // every running input stream of the process is muted
};

// The entries for these recording streams: running ones only, one per pid (the first stream
// of a pid names it), in ascending pid order (equal pids keep the server's order).
std::vector<Entry> running_inputs(const std::vector<platform::sound::Recorder>& recorders);

// The compact JSON line for the entries, without a line feed.
std::string line(const std::vector<Entry>& entries);

class Monitor {
 public:
  explicit Monitor(std::shared_ptr<platform::sound::Server> server) : server_(std::move(server)) {}
  // One pass: the line to print when it differs from the last one printed, else nothing.
  std::optional<std::string> pass();
  // Returns once the recording streams may have changed since the last pass: the server told
  // of a change or went away. At once while the server tells nothing.
  void wait();

 private:
  struct News {
    std::mutex mutex;
    std::condition_variable cv;
    bool came = false;
  };
  std::vector<Entry> entries();
  std::shared_ptr<platform::sound::Server> server_;
  std::unique_ptr<platform::sound::Connection> connection_;
  bool following_ = false;  // the connection tells of changes
  std::shared_ptr<News> news_ = std::make_shared<News>();
  std::optional<std::string> last_;
};

// Prints the first line at once, then a pass after each change, at most one a second; never
// returns.
[[noreturn]] void run(platform::Facilities& facilities);

}  // namespace helper::monitor
