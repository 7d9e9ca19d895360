#include "core/meeting.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <thread>

#include "base/log.hpp"
#include "base/quitting.hpp"
#include "core/calls.hpp"
#include "core/commands.hpp"
#include "core/debug.hpp"
#include "core/helpers.hpp"
#include "core/recording_sessions.hpp"

namespace meeting {

using namespace std::chrono_literals;
using mivona::Json;

namespace {

auto logger() { return mivona::log::target("meeting"); }

// One row: its identifier and name as the design names them, then the identities the same
// client has on this system (binary names, application ids, Flatpak ids) as the audio helper
// reports them.
struct Row {
  std::string_view bundle;
  std::string_view name;
  std::initializer_list<std::string_view> linux_ids;
};

const std::array<Row, 21> kTable{{
    {"us.zoom.xos", "Zoom", {"us.zoom.Zoom", "zoom", "ZoomLauncher"}},
    {"com.microsoft.teams2", "Microsoft Teams", {"teams-for-linux", "com.github.IsmaelMartinez.teams_for_linux"}},
    {"com.microsoft.teams", "Microsoft Teams", {"teams"}},
    {"Cisco-Systems.Spark", "Webex", {"CiscoCollabHost", "webex"}},
    {"com.cisco.webexmeetingsapp", "Webex", {}},
    {"com.webex.meetingmanager", "Webex", {}},
    {"com.apple.FaceTime", "FaceTime", {}},
    {"com.tinyspeck.slackmacgap", "Slack", {"com.slack.Slack", "slack"}},
    {"com.hnc.Discord", "Discord", {"com.discordapp.Discord", "Discord", "discord"}},
    {"com.skype.skype", "Skype", {"com.skype.Client", "skypeforlinux"}},
    {"net.whatsapp.WhatsApp", "WhatsApp", {}},
    {"ru.keepcoder.Telegram", "Telegram", {"org.telegram.desktop", "telegram-desktop", "Telegram"}},
    {"com.google.Chrome", "Chrome", {"chrome", "google-chrome", "org.chromium.Chromium", "chromium"}},
    {"company.thebrowser.Browser", "Arc", {}},
    {"com.apple.Safari", "Safari", {}},
    {"com.apple.WebKit.GPU", "Safari", {}},
    {"org.mozilla.firefox", "Firefox", {"firefox", "firefox-esr", "firefox-bin"}},
    {"com.microsoft.edgemac", "Edge", {"com.microsoft.Edge", "msedge", "microsoft-edge"}},
    {"com.brave.Browser", "Brave", {"brave", "brave-browser"}},
    {"com.vivaldi.Vivaldi", "Vivaldi", {"vivaldi-bin", "vivaldi"}},
    {"com.operasoftware.Opera", "Opera", {"com.opera.Opera", "opera"}},
}};

bool matches(std::string_view id, std::string_view row_id) {
  if (id == row_id) return true;
  return id.size() > row_id.size() && id.substr(0, row_id.size()) == row_id && id[row_id.size()] == '.';
}

constexpr auto kPromptAfter = 3s;
constexpr auto kStopAfter = 10s;
constexpr auto kFirstRetry = 5s;
constexpr auto kLastRetry = std::chrono::milliseconds(5min);
constexpr auto kFirstRestart = 1s;
constexpr auto kLastRestart = std::chrono::milliseconds(1min);

void forget_unlisted(Inner& inner) {
  std::erase_if(inner.not_now, [&](const std::string& b) { return !inner.apps.contains(b); });
  std::erase_if(inner.retry_at, [&](const auto& kv) { return !inner.apps.contains(kv.first); });
  std::erase_if(inner.failures, [&](const auto& kv) { return !inner.apps.contains(kv.first); });
}

}  // namespace

std::optional<MeetingApp> MeetingApp::identify(std::string_view id) {
  for (const Row& row : kTable) {
    bool hit = matches(id, row.bundle);
    for (std::string_view other : row.linux_ids) hit = hit || matches(id, other);
    if (hit) return MeetingApp{std::string(row.bundle), std::string(row.name), std::string(id)};
  }
  return std::nullopt;
}

Json to_json(const MeetingApp& app) {
  Json j = Json::object();
  j["bundle"] = app.bundle;
  j["name"] = app.name;
  return j;
}

void apply_line(Inner& inner, std::string_view line, int32_t own_pid, Instant now) {
  auto parsed = mivona::parse_json(line);
  if (!parsed) return;
  const Json& j = *parsed;
  struct Listed {
    MeetingApp app;
    int32_t pid = 0;
    bool muted = false;
  };
  std::map<std::string, Listed> listed;
  if (j.is_object() && j.contains("inputs") && j["inputs"].is_array()) {
    for (const Json& e : j["inputs"]) {
      if (!e.is_object()) continue;
      const Json* pid = e.contains("pid") ? &e["pid"] : nullptr;
      if (pid && pid->is_number_integer() && pid->get<int64_t>() == own_pid) continue;
      if (!e.contains("bundle") || !e["bundle"].is_string()) continue;
      auto found = MeetingApp::identify(e["bundle"].get<std::string>());
      if (!found) continue;
      int64_t p = pid && pid->is_number_integer() ? pid->get<int64_t>() : 0;
      bool muted = e.contains("muted") && e["muted"].is_boolean() && e["muted"].get<bool>();
      listed.insert_or_assign(found->bundle, Listed{*found, static_cast<int32_t>(p), muted});
    }
  }
  std::erase_if(inner.apps, [&](const auto& kv) { return !listed.contains(kv.first); });
  for (auto& [bundle, found] : listed) {
    if (auto it = inner.apps.find(bundle); it != inner.apps.end()) {
      it->second.muted = found.muted;  // since and pid stay those of the first listing
      continue;
    }
    logger()->debug("{} is using the microphone", found.app.name);
    inner.apps.emplace(bundle, Entry{found.app, now, found.pid, found.muted});
  }
  forget_unlisted(inner);
}

void monitor_ended(Inner& inner) {
  inner.apps.clear();
  forget_unlisted(inner);
}

Decision decide(Inner& inner, const std::optional<RunningMeeting>& running, settings::MeetingDetection mode,
                Instant now) {
  Decision d;
  if (!running) {
    // The followed meeting ended without this tick stopping it: stopped by hand. Its
    // application, still listed, must not start or prompt again at once.
    if (inner.following) {
      if (inner.apps.contains(*inner.following)) inner.not_now.insert(*inner.following);
      inner.following.reset();
      inner.gone_since.reset();
    }
    if (inner.prompt && !inner.apps.contains(inner.prompt->bundle)) {
      inner.prompt.reset();
      d.does = Decision::Does::hide_prompt;
      return d;
    }
    if (mode == settings::MeetingDetection::Off || inner.prompt || inner.starting) return d;
    // The earliest listed qualifying application, so that two calls give a stable answer.
    const Entry* pick = nullptr;
    for (const auto& [bundle, entry] : inner.apps) {
      if (now - entry.since < kPromptAfter || inner.not_now.contains(bundle)) continue;
      if (auto r = inner.retry_at.find(bundle); r != inner.retry_at.end() && now < r->second) continue;
      if (!pick || entry.since < pick->since) pick = &entry;
    }
    if (!pick) return d;
    d.app = pick->app;
    if (mode == settings::MeetingDetection::Ask) {
      inner.prompt = pick->app;
      d.does = Decision::Does::show_prompt;
    } else {
      inner.gone_since.reset();
      inner.starting = true;
      d.does = Decision::Does::record;
    }
    return d;
  }

  if (inner.prompt) {
    inner.prompt.reset();
    d.hide_prompt_first = true;
  }
  if (!running->app) return d;
  const MeetingApp& app = *running->app;
  inner.following = app.bundle;
  d.recording_id = running->id;
  if (auto it = inner.apps.find(app.bundle); it != inner.apps.end()) {
    inner.gone_since.reset();
    d.does = Decision::Does::follow;
    d.app = app;
    d.pid = it->second.pid;
    d.stream_muted = it->second.muted;
    return d;
  }
  if (!inner.gone_since) inner.gone_since = now;
  if (now - *inner.gone_since >= kStopAfter) {
    inner.gone_since.reset();
    inner.following.reset();  // stopped by detection, not by hand
    d.does = Decision::Does::stop;
  }
  return d;
}

std::optional<bool> mute_after(Inner& inner, std::optional<bool> reading) {
  constexpr int kUndeterminedLimit = 3;
  if (reading) {
    inner.undetermined = 0;
    return reading;
  }
  if (++inner.undetermined < kUndeterminedLimit) return std::nullopt;
  return false;
}

void start_failed(Inner& inner, const std::string& bundle, Instant now) {
  inner.starting = false;
  int n = ++inner.failures[bundle];
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
  for (int i = 1; i < n && wait < kLastRetry; ++i) wait *= 2;
  inner.retry_at[bundle] = now + std::min(wait, kLastRetry);
}

std::optional<MeetingApp> take_answer(Inner& inner, bool record) {
  std::optional<MeetingApp> taken = std::move(inner.prompt);
  inner.prompt.reset();
  inner.gone_since.reset();
  if (taken && !record) inner.not_now.insert(taken->bundle);
  if (taken && record) inner.starting = true;
  return taken;
}

namespace {

// Runs the monitor until it ends, applying its lines. True when it gave at least one line.
// Whether the tick has anything to time: a meeting application at the microphone, the prompt,
// a followed meeting or one being started. Without any, every tick would decide nothing.
bool watching(const Inner& inner) {
  return !inner.apps.empty() || inner.prompt || inner.following || inner.starting;
}

bool watch_once(platform::App& app, Meetings& meetings, mivona::Clock& clock) {
  auto run = helpers::AudioRun::start(app, {"monitor"});
  if (!run) {
    logger()->warn("meeting detection unavailable: {:#}", run.error());
    return false;
  }
  {
    std::lock_guard l(meetings.monitor_lock);
    if (meetings.ended) {
      (void)(*run)->stop();
      return false;
    }
    meetings.monitor = run->get();
  }
  const auto own = static_cast<int32_t>(::getpid());
  bool any = false;
  for (;;) {
    auto line = (*run)->read_line();
    if (!line || !*line) break;
    any = true;
    std::lock_guard l(meetings.lock);
    apply_line(meetings.inner, **line, own, clock.now());
    meetings.changed.notify_all();
  }
  {
    std::lock_guard l(meetings.monitor_lock);
    meetings.monitor = nullptr;
  }
  (void)(*run)->stop();
  {
    std::lock_guard l(meetings.lock);
    monitor_ended(meetings.inner);
  }
  logger()->warn("meeting detection unavailable: {}", "the audio helper stopped");
  return any;
}

}  // namespace

std::optional<std::pair<double, double>> prompt_position(const std::vector<platform::Monitor>& monitors,
                                                         double window_width) {
  const platform::Monitor* on = nullptr;
  for (const auto& m : monitors)
    if (!on && m.primary) on = &m;
  if (!on) return std::nullopt;
  constexpr double kMargin = 12;
  const auto& wa = on->work_area;
  return std::pair{wa.x + wa.width - window_width - kMargin, wa.y + kMargin};
}

void show_prompt(platform::App& app, const MeetingApp& meeting_app) {
  // Window calls belong to the main thread; nothing here waits on it.
  app.post_main([&app, meeting_app] {
    platform::Window* w = app.window("meeting-prompt");
    if (!w) return;
    if (auto at = prompt_position(app.monitors(), w->outer_rect().width)) w->set_position(at->first, at->second);
    w->emit("meeting-prompt", to_json(meeting_app));
    w->show_inactive();
  });
}

void hide_prompt(platform::App& app) {
  app.post_main([&app] {
    if (platform::Window* w = app.window("meeting-prompt")) w->hide();
  });
}

void register_commands(commands::Table& table) {
  table.add({"answer_meeting_prompt", {"meeting-prompt"}, commands::Runs::async, [](commands::Call& c) {
               COMMAND_ARG(bool, record, c, "record");
               answer(c.app(), record);
               return commands::Reply::null();
             }});
}

mivona::Status record(platform::App& app, const MeetingApp& meeting_app) {
  auto started = recording_sessions::start(app, recordings::Kind::meeting, meeting_app);
  if (!started) logger()->warn("couldn't start recording the meeting: {}", started.error().full());
  return started;
}

namespace {

// Starts the meeting; until it has started or failed the tick leaves the application alone.
void record_then_settle(platform::App& app, Meetings& meetings, const MeetingApp& meeting_app) {
  const bool started = static_cast<bool>(record(app, meeting_app));
  std::lock_guard l(meetings.lock);
  meetings.inner.starting = false;
  if (!started) start_failed(meetings.inner, meeting_app.bundle, meetings.clock->now());
}

// Follows the running meeting's application, outside the lock: its mute state (what its
// window shows, else the sound server's mute of its microphone stream), who it shows
// speaking, and on request a copy of its accessibility tree.
void follow(platform::App& app, Meetings& meetings, const Decision& d) {
  calls::CallState state = calls::read(app, d.pid, d.app->bundle);
  if (!state.muted) state.muted = d.stream_muted;
  std::optional<bool> muted;
  {
    std::lock_guard l(meetings.lock);
    muted = mute_after(meetings.inner, state.muted);
  }
  recording_sessions::CallSeen seen;
  seen.muted = muted;
  if (state.speaking) seen.speaking = *state.speaking;
  seen.source = d.app->name;
  if (calls::capture_wanted()) seen.capture = d.pid;
  recording_sessions::follow_call(app, d.recording_id, seen);
}

}  // namespace

void tick(platform::App& app) {
  auto* meetings = app.try_state<Meetings>();
  if (!meetings) return;
  Decision d;
  {
    std::lock_guard l(meetings->lock);
    std::optional<RunningMeeting> running;
    if (auto info = recording_sessions::active(app, recordings::Kind::meeting))
      running = RunningMeeting{info->id, recording_sessions::meeting_app(app)};
    // Without a meeting application at the microphone the mode decides nothing, and the idle
    // program's ticks read no settings file.
    auto mode = running || meetings->inner.apps.empty() ? settings::MeetingDetection::Off
                                                         : settings::load(app).meeting_detection;
    d = decide(meetings->inner, running, mode, meetings->clock->now());
    if (d.hide_prompt_first) hide_prompt(app);  // only posts to the main loop
  }
  if (d.does == Decision::Does::show_prompt || d.does == Decision::Does::record) {
    logger()->info("{} meeting detected", d.app->name);
    std::string mode = d.does == Decision::Does::record ? "Auto" : "Ask";
    debug::event(app, "meeting", fmt::format("{} meeting detected", d.app->name), mode);
  }
  switch (d.does) {
    case Decision::Does::record:
      record_then_settle(app, *meetings, *d.app);
      break;
    case Decision::Does::stop:
      logger()->info("the meeting app let go of the microphone; stopping");
      debug::event(app, "meeting", "Meeting over: the app let go of the microphone");
      recording_sessions::stop(app, d.recording_id);
      break;
    case Decision::Does::show_prompt:
      show_prompt(app, *d.app);
      break;
    case Decision::Does::hide_prompt:
      hide_prompt(app);
      break;
    case Decision::Does::follow:
      follow(app, *meetings, d);
      break;
    case Decision::Does::nothing:
      break;
  }
}

void answer(platform::App& app, bool do_record) {
  auto* meetings = app.try_state<Meetings>();
  if (!meetings) return;
  std::optional<MeetingApp> taken;
  {
    std::lock_guard l(meetings->lock);
    taken = take_answer(meetings->inner, do_record);
  }
  logger()->debug("meeting prompt answered: {}", do_record ? "record" : "not now");
  hide_prompt(app);
  if (taken && do_record) record_then_settle(app, *meetings, *taken);
}

std::optional<MeetingApp> in_call(platform::App& app) {
  auto* meetings = app.try_state<Meetings>();
  if (!meetings) return std::nullopt;
  std::lock_guard l(meetings->lock);
  const Entry* pick = nullptr;
  for (const auto& [bundle, entry] : meetings->inner.apps)
    if (!pick || entry.since < pick->since) pick = &entry;
  if (!pick) return std::nullopt;
  return pick->app;
}

void start(platform::App& app) {
  if (!app.try_state<Meetings>()) return;
  // Both threads live as long as the program; without the helper there is nothing to watch.
  auto helper = helpers::path(app, "mivona-audio");
  if (!helper || ::access(helper->c_str(), X_OK) != 0) {
    logger()->warn("meeting detection unavailable: {}",
                   helper ? fmt::format("no audio helper at {}", helper->string()) : fmt::format("{:#}", helper.error()));
    return;
  }
  std::thread([&app] {
    auto* meetings = app.try_state<Meetings>();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRestart);
    for (;;) {
      // A monitor that ran and then ended is restarted at once; one that keeps failing waits
      // longer each time, up to a minute.
      if (watch_once(app, *meetings, *meetings->clock)) wait = kFirstRestart;
      if (!meetings->clock->sleep_for(wait)) return;
      wait = std::min(wait * 2, kLastRestart);
    }
  }).detach();
  std::thread([&app] {
    auto* meetings = app.try_state<Meetings>();
    for (;;) {
      {
        // Nothing to time: the thread sleeps until the monitor reports a line.
        mivona::quitting::Wake quit(meetings->changed, meetings->lock);
        std::unique_lock l(meetings->lock);
        meetings->changed.wait(l, [&] { return mivona::quitting::begun() || watching(meetings->inner); });
      }
      // No tick after the program began to quit: it could start a recording that nothing stops.
      if (!meetings->clock->sleep_for(1s)) return;
      tick(app);
    }
  }).detach();
}

void end(platform::App& app) {
  auto* meetings = app.try_state<Meetings>();
  if (!meetings) return;
  // Stopped under the lock: the watch thread lets go of the run only after taking it, so the
  // run stays alive until this stop has returned. The reader then sees the end of the output.
  std::lock_guard l(meetings->monitor_lock);
  meetings->ended = true;
  if (meetings->monitor) (void)meetings->monitor->stop();
}

}  // namespace meeting
