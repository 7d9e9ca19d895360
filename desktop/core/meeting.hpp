// Meeting detection: which meeting or call applications use the microphone (from the audio
// helper's `monitor` lines), and what to do about it once a second: ask through the meeting
// prompt, start a meeting recording, follow the running meeting and stop it once its
// application has let go of the microphone for ten seconds.
//
//   meeting::start(app);                      // set-up step: the watch and tick threads
//   auto held = meeting::in_call(app);        // which meeting application holds the microphone
//
// The shared state `Meetings` is registered at start-up; until `start` runs the list stays
// empty. The tick's rules live in `decide`, a pure step over the state, the running meeting,
// the setting and the clock, so they are tested without threads, helpers or windows. While no
// meeting application uses the microphone and no prompt, followed meeting or start is under
// way, the tick thread sleeps until the monitor reports a line.
//
// Threads: start on the main thread; the watch thread and the tick thread of its own; in_call
// any thread (shortcut, tray, commands on main); answer on the blocking pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/settings.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}
namespace helpers {
class AudioRun;
}

namespace meeting {

using Instant = std::chrono::steady_clock::time_point;

// A recognised meeting application. `bundle` and `name` are the matching row's (written as
// the JSON object {"bundle", "name"}); `identity` is what the audio helper reported for the
// process (a Linux binary name, application id or Flatpak id), kept as the recording's app.
struct MeetingApp {
  std::string bundle;
  std::string name;
  std::string identity;

  // The first row of the meeting-application table whose identifier, or one of its Linux
  // identities, equals `id` or begins it followed by "."; byte for byte, case-sensitive.
  static std::optional<MeetingApp> identify(std::string_view id);

  bool operator==(const MeetingApp&) const = default;
};

mivona::Json to_json(const MeetingApp& app);

// One meeting application listed by the monitor: since its first listing, with that line's pid.
// `muted`: the sound server shows its microphone stream muted (the latest line's "muted").
struct Entry {
  MeetingApp app;
  Instant since;
  int32_t pid = 0;
  bool muted = false;
};

struct Inner {
  std::optional<MeetingApp> prompt;     // the application the prompt asks about
  std::optional<Instant> gone_since;    // when the followed meeting's application went missing
  std::map<std::string, Entry> apps;    // by MeetingApp::bundle
  std::set<std::string> not_now;        // answered "Not now" or stopped by hand; leaves with apps
  // The application of the meeting the tick follows; a meeting that ends while its
  // application is still listed, without the tick stopping it, was stopped by hand.
  std::optional<std::string> following;
  // Failed starts: when an application may be tried again, and how many failed in a row.
  std::map<std::string, Instant> retry_at;
  std::map<std::string, int> failures;
  // A meeting recording is being started (auto or "Record"): the start takes a moment, and
  // meanwhile the application must be neither prompted for nor started again.
  bool starting = false;
  // Readings in a row that couldn't tell whether the followed call is muted.
  int undetermined = 0;
};

struct Meetings {
  explicit Meetings(std::shared_ptr<mivona::Clock> clock = mivona::Clock::system()) : clock(std::move(clock)) {}
  std::shared_ptr<mivona::Clock> clock;  // the tick's time and the threads' sleeps
  std::mutex lock;
  Inner inner;
  std::condition_variable changed;  // a monitor line was applied (notified under `lock`)
  // The monitor's run while it runs, so that the program's end can stop it; guarded by
  // monitor_lock. `ended`: the program has ended detection, no monitor starts again.
  std::mutex monitor_lock;
  helpers::AudioRun* monitor = nullptr;
  bool ended = false;
};

// Applies one line of the monitor's output. A line that is not JSON changes nothing; a line
// without an "inputs" array empties the list. Elements with the program's own pid or an
// unknown identity are left out.
void apply_line(Inner& inner, std::string_view line, int32_t own_pid, Instant now);
// The monitor ended: nothing is known to use the microphone any more.
void monitor_ended(Inner& inner);

// What the running meeting recording is, as the tick sees it.
struct RunningMeeting {
  std::string id;
  std::optional<MeetingApp> app;  // none: the meeting is neither followed nor stopped
};

// What one tick does once the lock is released.
struct Decision {
  enum class Does { nothing, show_prompt, hide_prompt, record, follow, stop };
  Does does = Does::nothing;
  std::optional<MeetingApp> app;  // show_prompt, record, follow
  int32_t pid = 0;                // follow
  bool stream_muted = false;      // follow: the sound server's mute of the call's microphone
  std::string recording_id;       // follow, stop
  bool hide_prompt_first = false; // a meeting runs while the prompt showed
};

// One tick's rules over the state (held under the lock by the caller).
Decision decide(Inner& inner, const std::optional<RunningMeeting>& running, settings::MeetingDetection mode,
                Instant now);
// What the call's mute flag becomes after a reading (none: it stays): the reading when
// determined; after three undetermined readings in a row, not muted, so a flag set by a
// reader that lost its answer doesn't silence the user for the rest of the meeting.
std::optional<bool> mute_after(Inner& inner, std::optional<bool> reading);
// A start (auto or "Record") failed: the application waits before it qualifies again,
// 5 s doubling to at most 5 min. A start that succeeded clears `starting` itself.
void start_failed(Inner& inner, const std::string& bundle, Instant now);
// The user's answer from the prompt: the application taken out of `prompt`, if any. With
// "Record" the application counts as starting until the caller has started it or failed.
std::optional<MeetingApp> take_answer(Inner& inner, bool record);

// Where the prompt window goes, in logical points: 12 points inside the top right corner of
// the primary monitor's work area. None without a primary monitor (the window then stays
// where it was).
std::optional<std::pair<double, double>> prompt_position(const std::vector<platform::Monitor>& monitors,
                                                         double window_width);
// Places the "meeting-prompt" window, sends it the application (event "meeting-prompt") and
// shows it without activating it: the window takes the keyboard only when the user clicks into
// it, so typing in the call goes on. Hides it. Both do nothing without the window.
void show_prompt(platform::App& app, const MeetingApp& meeting_app);
void hide_prompt(platform::App& app);

// Command `answer_meeting_prompt`.
void register_commands(commands::Table& table);

// Starts the watch thread and the tick thread, then returns.
void start(platform::App& app);
// The program's end (the exit path): the monitor is stopped as at any other stop and not
// started again.
void end(platform::App& app);
// One step of detection and meeting following.
void tick(platform::App& app);
// The user's answer from the prompt (command `answer_meeting_prompt`).
void answer(platform::App& app, bool record);
// Starts a meeting recording for `meeting_app`; its failure is logged and returned.
mivona::Status record(platform::App& app, const MeetingApp& meeting_app);
// The application of one listed meeting application (the earliest listed), or none.
std::optional<MeetingApp> in_call(platform::App& app);

}  // namespace meeting
