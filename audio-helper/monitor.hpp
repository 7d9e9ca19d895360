// The `monitor` verb: once a second, which processes record from an input device, as one JSON
// line {"inputs":[{"pid":…,"bundle":"…"},…]} written whenever it differs from the last one.
// A process whose every running input stream is muted also carries "muted":true (muting
// the stream is how some clients and the desktop's sound settings mute a call).
//
// A process records when one of its recording streams is running (not paused) on a source
// that is not a monitor of an output. Its "bundle" is its identity (base/app_identity.hpp);
// a process with several such streams is listed once. A lost connection to the sound server
// reads as no process and is made again on the next pass.
//
// desktop/protocol/audio-monitor.json holds example lines.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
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

 private:
  std::vector<Entry> entries();
  std::shared_ptr<platform::sound::Server> server_;
  std::unique_ptr<platform::sound::Connection> connection_;
  std::optional<std::string> last_;
};

// Prints the first line at once, then a pass every second; never returns.
[[noreturn]] void run(platform::Facilities& facilities);

}  // namespace helper::monitor
