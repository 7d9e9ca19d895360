// The helper programs that ship with the program ("mivona-audio", "mivona-cleanup"): where
// they live, and runs of the audio helper.
//
//   auto tap = helpers::AudioRun::start(app, {"tap", std::to_string(::getpid())});
//   std::vector<float> chunk(1600);
//   while (auto n = (*tap)->read_samples(chunk); n && *n > 0) ...   // 16 kHz mono samples
//   auto ended = (*tap)->finish();        // end of input; SIGKILL after 2 s
//
//   auto decoded = helpers::run_audio(app, {"decode", input, output});   // blocks until done
//
// The audio helper reports a failure as one line on its standard error ("mivona-audio: " and
// the message) and exit status 1; it reaches the caller as the error's message, unchanged.
// Whatever the helper writes on standard error is also logged as a warning.
//
// `path` and `run_audio`: any thread. An AudioRun: one thread reads its output (read_line or
// read_samples), any one other thread may stop or wait for it meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "core/process.hpp"
#include "platform/app/app.hpp"

namespace helpers {

using namespace std::chrono_literals;

// The program's resource directory joined with the helper's file name. Fails only when the
// resource directory is unknown; whether the file exists is the caller's concern.
mivona::Result<std::filesystem::path> path(platform::App& app, std::string_view name);

// The failure of a run cut short by the program's end.
inline constexpr std::string_view kQuitting = "Mivona is quitting";

// One run of "mivona-audio" with a verb and its arguments ("monitor"; "tap" and process ids;
// "decode" input output; "export" output inputs...). Its standard input is a pipe that only
// stop and wait close (end of input is how the tap is asked to finish).
class AudioRun {
 public:
  // Fails with "couldn't run the audio helper" and the reason when it can't be started
  // (helpers::path's failure, a missing or unusable program). `grace`: how long stop waits.
  static mivona::Result<std::unique_ptr<AudioRun>> start(platform::App& app, std::vector<std::string> args,
                                                         std::chrono::milliseconds grace = 2s);
  ~AudioRun();  // stops it unless it has ended; always reaped
  AudioRun(const AudioRun&) = delete;
  AudioRun& operator=(const AudioRun&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of output without its line feed (monitor's JSON lines); none at the end of
  // the output. A last line without a line feed is still given.
  mivona::Result<std::optional<std::string>> read_line();
  // Waits for output and fills `out` with the whole samples there are (32-bit little-endian
  // floats), at most out.size(); a sample split across writes is joined. 0 at the end of the
  // output (trailing bytes of a cut sample are dropped).
  mivona::Result<size_t> read_samples(std::span<float> out);

  // Whether it still runs (without waiting).
  bool running();
  // Ends it: closes its input and sends SIGTERM, then SIGKILL when it hasn't ended within
  // the grace. Success when it exited with status 0 or ended on that SIGTERM; otherwise the
  // helper's failure line, "the audio helper didn't stop within {} ms and was killed", or
  // "the audio helper ended with {exit}" when it wrote no line.
  mivona::Status stop();
  // Ends a helper that finishes at the end of its input (the tap): closes its input and
  // waits, then SIGKILL when it hasn't ended within the grace; no other signal. Answers as
  // stop does.
  mivona::Status finish();
  // Closes its input and waits for it to end, without a limit (decode, export). Success only
  // on exit status 0; otherwise as for stop. When the program begins to quit meanwhile the
  // helper is stopped (as stop does) and the run fails with kQuitting.
  mivona::Status wait();
  // The same within `limit`: a helper still running then is killed and reaped, and the run
  // fails with "the audio helper didn't finish within {} s and was killed".
  mivona::Status wait(std::chrono::milliseconds limit);
  // Everything it wrote on standard error so far (the last 64 KiB).
  std::string errors();

 private:
  AudioRun() = default;
  // Closes the input (with SIGTERM when `terminate`), waits up to the grace, then SIGKILL.
  mivona::Status end(bool terminate);
  mivona::Status outcome(const process::Exit& exit, bool stopping, bool killed);
  void read_errors(process::Fd fd);

  std::chrono::milliseconds grace_ = 2s;
  pid_t pid_ = -1;
  std::mutex child_lock_;  // the child and its input, shared by stop/wait/running
  std::optional<process::Child> child_;
  std::optional<mivona::Status> ended_;
  process::Fd out_;      // the reading thread's
  std::string pending_;  // read but not yet handed out (reading thread's)
  std::mutex errors_lock_;
  std::string errors_;
  std::thread error_reader_;
};

// Runs "mivona-audio" with these arguments until it ends (AudioRun::start, then wait), or
// until `limit` when one is given.
mivona::Status run_audio(platform::App& app, std::vector<std::string> args,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace helpers
