/*
 * Carries one dictation at a time from key press to delivered text. Controller functions move the
 * phase from idle to recording to transcribing and back under phase_mutex, while a single worker
 * thread takes engine events and lock-in notices from a queue and puts the text into the focused
 * app. The id in the phase ties the two together: a result whose id is no longer current is
 * dropped. How the text goes out is held in an output slot with its own mutex, which whoever ends
 * the dictation takes out whole. Where both mutexes are held, phase_mutex is taken first.
 */
#include "core/dictation.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_window.hpp"
#include "core/caret.hpp"
#include "core/cleanup.hpp"
#include "core/debug.hpp"
#include "core/history.hpp"
#include "core/hint.hpp"
#include "core/indicator.hpp"
#include "core/paste.hpp"
#include "core/permissions.hpp"
#include "core/setup.hpp"
#include "core/shortcuts.hpp"
#include "core/tray.hpp"
#include "core/vocabulary.hpp"
#include "platform/microphone/microphone.hpp"
#include "platform/sound/sound.hpp"

namespace dictation {

// The controller's and the worker's door to the dictation's own state.
struct Access {
  using Fields = Dictation::Fields;
  static Fields& of(Dictation& d) { return d.f_; }
};

namespace {

using namespace std::chrono_literals;
using mivona::Error;

// Terms on screen that go to the engine page with the context (all of them are learned).
constexpr size_t kContextTerms = 40;

// Both places that report this store the text in `last` beforehand, so the text the message
// promises is there.
constexpr const char* kLostAccess =
    "Mivona lost Accessibility access. Your text is in the menu under \"Copy Last Dictation\".";

auto logger() { return mivona::log::target("dictation"); }
auto recordings_logger() { return mivona::log::target("recordings"); }

// Needs the Dictation to be registered already; end_at_exit and is_active use try_state because
// they may run without one.
Access::Fields& state(App& app) { return Access::of(app.state<Dictation>()); }

// Uses the spawner given to the constructor, or a detached thread when there is none. Nothing here
// joins that thread, so fn must own what it uses, apart from the app, which it refers to and which
// must outlive it.
void spawn(App& app, std::function<void()> fn) {
  auto& d = state(app);
  if (d.spawn) d.spawn(std::move(fn));
  else std::thread(std::move(fn)).detach();
}

// Asked again at each call, so later steps of a dictation can see a changed setting. Where two
// steps must agree, the value is read once and passed on, as on_press does with the insertion.
settings::Settings settings(App& app) { return settings::load(app); }

// The stored voice commands as the engine page reads them; null when the setting is absent.
Json voice_commands(const settings::Settings& s) {
  if (!s.voice_commands) return nullptr;
  Json list = Json::array();
  for (const auto& c : *s.voice_commands) {
    Json j;
    settings::to_json(j, c);
    list.push_back(std::move(j));
  }
  return list;
}

// Without layers this gives an empty object, not null as voice_commands does.
Json refine(const settings::Settings& s) {
  Json layers = Json::object();
  for (const auto& [k, v] : s.refine) layers[k] = v;
  return layers;
}

void step(App& app, std::string_view label, std::optional<std::string> detail = std::nullopt,
          std::optional<std::string> text = std::nullopt) {
  history::step(app, std::string(label), std::move(detail), std::move(text));
}

bool trusted(App& app) { return permissions::accessibility_trusted(app); }

mivona::Status type_text(App& app, const std::string& text) { return paste::type_text(app, text); }

mivona::Status insert_text(App& app, const std::string& text, bool restore) {
  return paste::insert_text(app, text, restore);
}

// A failure is only logged: the text is in the field by then, so the dictation still counts as
// done.
void press_return(App& app) {
  if (auto pressed = paste::press_return(app); !pressed) logger()->warn("couldn't press Return: {:#}", pressed.error());
}

// The history's outcome of a dictation status that ends it.
void finish_history(App& app, const Status& status) {
  // Whatever is neither done nor error is recorded as Empty, so this must be called only for a
  // status whose ends() holds; a recording status would come out as Empty too.
  if (status.state == Status::State::done) history::finish(app, history::Inserted{status.text});
  else if (status.state == Status::State::error) history::finish(app, history::Failed{status.text});
  else history::finish(app, history::Empty{});
}

// Length in bytes of the UTF-8 character starting at s[i] (1 for a stray byte).
size_t char_len(std::string_view s, size_t i) {
  // Needs i < s.size().
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so
  // three. A continuation byte such as 0xA9 matches none of the patterns and counts as one, so a
  // caller's loop still moves on.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A character cut off at the end of the text is clamped to the bytes left.
  return std::min(n, s.size() - i);
}

// Pieces joined by one space, empty pieces left out.
std::string join_space(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// The last `count` characters of a text.
std::string last_chars(std::string_view s, size_t count) {
  // Steps back from the end, passing over continuation bytes (10xxxxxx) until a lead byte. For
  // "aé" and a count of 1, start goes 3, 2 (0xA9), 1 (0xC3) and stops, giving "é". A count beyond
  // the text's length returns the whole text.
  size_t start = s.size();
  size_t seen = 0;
  while (start > 0 && seen < count) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    ++seen;
  }
  return std::string(s.substr(start));
}

// False when k points at a continuation byte, where a cut would split a character; the end of the
// text is a boundary.
bool on_boundary(std::string_view s, size_t k) {
  return k >= s.size() || (static_cast<unsigned char>(s[k]) & 0xC0) != 0x80;
}

// The caller holds phase_mutex. When idle the result is empty and so differs from any id, which
// lets callers compare without a separate idle check.
std::optional<uint64_t> current_id(const PhaseState& p) {
  if (auto* r = std::get_if<PhaseState::Recording>(&p.value)) return r->id;
  if (auto* t = std::get_if<PhaseState::Transcribing>(&p.value)) return t->id;
  return std::nullopt;
}

// The result is dropped: the dictation is already over on this side, whether or not the engine
// page hears of it.
void send_cancel(App& app, uint64_t id) { (void)pipeline::send_message(app, pipeline::Message::cancel(id)); }

}  // namespace

std::string_view insertion_label(settings::Insertion insertion) {
  switch (insertion) {
    case settings::Insertion::InPlace: return "in place";
    case settings::Insertion::Typing: return "as you speak";
    case settings::Insertion::Floating: return "from the floating window";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new enumerator lacks a label.
  return "from the floating window";
}

// The text goes out under a different key for each ending: "transcript" when done, "message" on
// error.
Json Status::to_json() const {
  switch (state) {
    case State::idle: return Json{{"state", "idle"}};
    case State::recording: return Json{{"state", "recording"}};
    case State::transcribing: return Json{{"state", "transcribing"}};
    case State::done: return Json{{"state", "done"}, {"transcript", text}};
    case State::error: return Json{{"state", "error"}, {"message", text}};
  }
  return Json{{"state", "idle"}};
}

// A null clock means the system clock; an empty spawn means detached threads, see spawn() above.
Dictation::Dictation(std::shared_ptr<mivona::Clock> clock, Spawn spawn) {
  f_.clock = clock ? std::move(clock) : mivona::Clock::system();
  f_.spawn = std::move(spawn);
}

Dictation::~Dictation() { shutdown(); }

// A snapshot: the phase may have moved on by the time the caller looks at it.
Phase Dictation::phase() {
  std::lock_guard l(f_.phase_mutex);
  if (std::holds_alternative<PhaseState::Recording>(f_.phase.value)) return Phase::recording;
  if (std::holds_alternative<PhaseState::Transcribing>(f_.phase.value)) return Phase::transcribing;
  return Phase::idle;
}

// The text of the latest final result that had any, kept even when putting it into the app failed;
// empty until the first one.
std::optional<std::string> Dictation::last() {
  std::lock_guard l(f_.last_mutex);
  return f_.last;
}

// Closing makes enqueue refuse new work and wakes the worker, which still handles what is queued
// before it returns. Calling this twice is fine, since the thread is no longer joinable after the
// first join.
void Dictation::shutdown() {
  {
    std::lock_guard l(f_.worker_mutex);
    f_.worker_closed = true;
    f_.worker_cv.notify_all();
  }
  // Outside the lock, because the worker needs worker_mutex to see that it should end. The id
  // check keeps the worker from joining itself.
  if (f_.worker.joinable() && f_.worker.get_id() != std::this_thread::get_id()) f_.worker.join();
}

// ---------------------------------------------------------------------------------------------
// Controller

void play_sound(App& app, std::string_view name) {
  // Sound is an extra: without a player, with sounds turned off or when playing fails, the
  // dictation goes on.
  auto sounds = app.facility<platform::sound::Player>();
  if (!sounds || !settings(app).sounds) return;
  if (auto played = sounds->play(name); !played) logger()->debug("couldn't play {}: {:#}", name, played.error());
}

void set_cancel_enabled(App& app, bool on) {
  auto& d = state(app);
  uint64_t ticket;
  {
    std::lock_guard l(d.escape_mutex);
    // Drawn on the calling thread, so the order is settled before either thread runs.
    ticket = d.escape_next_ticket++;
  }
  // One short thread per call; tickets keep a quick on/off pair in call order.
  spawn(app, [&app, &d, ticket, on] {
    std::unique_lock l(d.escape_mutex);
    // If "on" holds ticket 4 and "off" ticket 5, an "off" thread that starts first sleeps here
    // until 4 is served.
    d.escape_cv.wait(l, [&] { return d.escape_serving == ticket; });
    shortcuts::set_cancel_enabled(app, on);
    // Each ticket must be served, or every later one would wait for good.
    ++d.escape_serving;
    d.escape_cv.notify_all();
  });
}

// The one way a status is published. The history is finished before the tray, the indicator and
// the windows are told. At info level only the text's length is logged; the text itself appears at
// debug level, and the check there avoids building the JSON for nothing.
void set_status(App& app, const Status& status) {
  if (logger()->should_log(spdlog::level::debug)) logger()->debug("dictation status {}", status.to_json().dump());
  if (status.state == Status::State::done) logger()->info("dictation done: {} chars", status.text.size());
  if (status.state == Status::State::error) logger()->warn("dictation failed: {}", status.text);
  if (status.ends()) finish_history(app, status);
  tray::update(app, status);
  indicator::update(app, status);
  hint::wake(app);  // a dictation takes the indicator's window over, and gives it back
  if (status.ends()) app.emit_to("indicator", "typing", false);
  app.emit_all("dictation", status.to_json());
}

// A dictation that will paste its text (the floating window's) and put the clipboard back
// afterwards reads the clipboard as its recording ends, while the text is still on its way:
// the read (on the main thread) is returned to be started once the stop is on its way to the
// engine page, which it would otherwise hold up. None: nothing to read.
std::function<void()> save_clipboard_ahead(App& app, uint64_t id) {
  auto& d = state(app);
  {
    std::lock_guard out(d.output_mutex);
    // Drops a read left over from an earlier dictation.
    d.saved_clipboard.reset();
    // A filled slot means typing or an input-method session, and neither is expected to paste.
    if (d.output) return {};
  }
  if (!settings(app).restore_clipboard) return {};
  auto read = std::make_shared<std::promise<paste::Saved>>();
  {
    std::lock_guard out(d.output_mutex);
    // The future is stored before the read has begun, so a final result that comes early finds it
    // and can wait for the value. The returned function must be run: if it is thrown away unrun,
    // the future ends in a broken_promise error.
    d.saved_clipboard.emplace(id, read->get_future().share());
  }
  return [&app, read] { read->set_value(paste::save_clipboard(app)); };
}

// The clipboard's contents read ahead for this dictation's paste, taken (none: not read).
std::optional<std::shared_future<paste::Saved>> take_saved_clipboard(App& app, uint64_t id) {
  auto& d = state(app);
  std::lock_guard out(d.output_mutex);
  std::optional<std::shared_future<paste::Saved>> saved;
  if (d.saved_clipboard && d.saved_clipboard->first == id) saved = std::move(d.saved_clipboard->second);
  // Emptied even when the id didn't match, so a stale read can't be picked up later.
  d.saved_clipboard.reset();
  return saved;
}

void fail(App& app, const std::string& message) {
  logger()->error("{}", message);
  play_sound(app, "Basso");
  set_status(app, Status::error(message));
}

// Starts a dictation when idle, finishes a hands-free one, and does nothing while the key is held
// or a text is on its way. Before setup is complete it shows the app window instead.
void on_press(App& app) {
  auto& d = state(app);
  if (!setup::complete(app)) {
    app_window::show(app);
    return;
  }
  // Held from the idle check until the phase says Recording, so a second press or a release waits
  // and two captures can't start at once.
  std::unique_lock phase(d.phase_mutex);
  if (auto* r = std::get_if<PhaseState::Recording>(&d.phase.value)) {
    // Copied before the unlock, since r points into the phase. The unlock comes before finish
    // because finish locks phase_mutex itself.
    bool hands_free = r->hands_free;
    phase.unlock();
    if (hands_free) finish(app);
    return;
  }
  if (std::holds_alternative<PhaseState::Transcribing>(d.phase.value)) return;

  // A start that fails uses up its id; ids need only differ, not be consecutive.
  const uint64_t id = d.next_id.fetch_add(1);
  // Shown where the user looks, not only in the tray: many desktops show no tray at all.
  auto failed = [&](const Error& e) {
    // The phase was never changed, so it's still idle. The lock is given up here, so callers must
    // return straight after.
    phase.unlock();
    const std::string message = fmt::format("Couldn't start recording: {:#}", e);
    fail(app, message);
    indicator::show_failure(app, message);
  };

  settings::Settings first = settings(app);
  pipeline::StartInputs inputs{voice_commands(first), cleanup::routes(app), first.custom_words, refine(first)};
  // The engine page is started before the microphone, so the first audio already has a dictation
  // to go to.
  if (auto started = pipeline::start(app, id, inputs); !started) return failed(started.error());

  // Stays null when the recording can't be opened; Stream then sends audio to the engine page
  // without saving it.
  std::unique_ptr<recording_sessions::DictationAudio> kept;
  if (auto opened = recording_sessions::open_dictation(app, id)) kept = std::move(*opened);
  else recordings_logger()->warn("couldn't keep the dictation's audio: {:#}", opened.error());

  auto stream = std::make_unique<Stream>(app, std::move(kept));
  auto microphone = app.facility<platform::microphone::Host>();
  mivona::Result<audio::Recording> capture =
      microphone ? audio::Recording::start(*microphone, std::move(stream)) : Error("no microphone found");
  if (!capture) {
    // Undoes the two steps that already succeeded, the engine page's start and the opened
    // recording.
    send_cancel(app, id);
    recording_sessions::discard_dictation(app, id);
    return failed(capture.error());
  }

  // Read once, so the slot chosen below and the output start that fills it agree even if the
  // setting changes in between.
  const settings::Insertion insertion = settings(app).insertion;
  history::begin(app, id, std::string(insertion_label(insertion)));
  {
    // The slot is set while phase_mutex is still held: once other threads can see the new id, the
    // slot is already this dictation's.
    std::lock_guard out(d.output_mutex);
    switch (insertion) {
      // The output start replaces Pending with the input-method session, or with typing.
      case settings::Insertion::InPlace: d.output = Output{Output::Pending{}}; break;
      case settings::Insertion::Typing: d.output = Output{Output::Typing{}}; break;
      case settings::Insertion::Floating: d.output.reset(); break;
    }
  }
  // The time is taken after the microphone has opened; on_release measures how long the key was
  // held from here.
  d.phase.value = PhaseState::Recording{std::make_shared<audio::Recording>(std::move(*capture)), d.clock->now(), id, false};
  phase.unlock();
  set_cancel_enabled(app, true);
  set_status(app, Status::recording());
  // Reading the screen and opening a session run on a thread of their own, so the key press
  // doesn't wait for them.
  spawn(app, [&app, id, insertion] { begin_output(app, id, insertion); });
}

void on_release(App& app) {
  auto& d = state(app);
  std::unique_lock phase(d.phase_mutex);
  auto* r = std::get_if<PhaseState::Recording>(&d.phase.value);
  if (!r || r->hands_free) return;
  // Tells holding from tapping: a release 400 ms after the start finishes the dictation, one after
  // 200 ms leaves it recording hands-free. The release that follows a finishing press finds no
  // Recording phase and is ignored above.
  if (d.clock->now() - r->started >= 350ms) {
    phase.unlock();
    finish(app);
  } else {
    r->hands_free = true;  // a tap: hands-free, the next press finishes
  }
}

// For starts with no key release to follow. The lock is let go before finish or on_press, which
// take it themselves.
void toggle(App& app) {
  auto& d = state(app);
  bool recording;
  {
    std::lock_guard l(d.phase_mutex);
    recording = std::holds_alternative<PhaseState::Recording>(d.phase.value);
  }
  if (recording) return finish(app);
  on_press(app);
  std::lock_guard l(d.phase_mutex);
  // No release will come to turn this on. If the start failed, the phase isn't Recording and
  // nothing is marked.
  if (auto* r = std::get_if<PhaseState::Recording>(&d.phase.value)) r->hands_free = true;
}

// The phase leaves Recording under the lock first, so of several calls at once, or a finish and a
// cancel, one gets the capture and the others return.
void finish(App& app) {
  auto& d = state(app);
  std::shared_ptr<audio::Recording> capture;
  uint64_t id;
  {
    std::lock_guard l(d.phase_mutex);
    auto* r = std::get_if<PhaseState::Recording>(&d.phase.value);
    if (!r) return;
    capture = std::move(r->capture);
    id = r->id;
    // Destroys the Recording that r points to, so the capture and the id had to be taken out
    // above.
    d.phase.value = PhaseState::Transcribing{id};
  }
  step(app, "Recording stopped");
  // The capture's end (its last audio handed on) runs while this thread publishes the new
  // status, and the stop goes to the engine page as soon as the last audio is out; then, for a
  // paste that puts the clipboard back, the clipboard is read, and the microphone is closed
  // (which takes a while), both while the text is on its way. The final result reaches the
  // worker through this thread's loop, so it can't overtake the status; a failure waits for
  // it, so that its status comes last.
  const bool cleanup = apply_cleanup(app);
  std::promise<void> published;
  // save_clipboard_ahead runs here, while the captures are made, so its future is in place before
  // the stop is sent and thus before a final result can look for it.
  spawn(app, [&app, capture, id, cleanup, read_clipboard = save_clipboard_ahead(app, id),
              announced = published.get_future().share()] {
    if (capture) capture->end_audio();
    auto sent = pipeline::send_message(app, pipeline::Message::stop(id, cleanup));
    if (sent) logger()->debug("dictation {} stop sent to the engine page", id);
    if (read_clipboard) spawn(app, read_clipboard);
    if (capture) capture->stop();
    if (!sent) {
      announced.wait();
      abandon(app, id, sent.error().full());
      return;
    }
    // Never cut short but by the program's end: when the final result came first the phase no
    // longer carries this id and the late abandon does nothing.
    if (!state(app).clock->sleep_for(30s)) return;
    abandon(app, id, "Transcription took too long.");
  });
  set_cancel_enabled(app, false);
  play_sound(app, "Pop");
  set_status(app, Status::transcribing());
  published.set_value();
}

// Works only while recording; once the text is on its way there is nothing here to cancel. Going
// idle first makes events still arriving for this id go unused.
void cancel(App& app) {
  auto& d = state(app);
  std::shared_ptr<audio::Recording> capture;
  uint64_t id;
  {
    std::lock_guard l(d.phase_mutex);
    auto* r = std::get_if<PhaseState::Recording>(&d.phase.value);
    if (!r) return;
    capture = std::move(r->capture);
    id = r->id;
    d.phase.value = PhaseState::Idle{};
  }
  logger()->info("dictation cancelled");
  recording_sessions::discard_dictation(app, id);
  history::cancelled(app);
  set_cancel_enabled(app, false);
  // Wrapped in a shared_ptr because std::function needs copyable captures and an Output can hold a
  // unique_ptr.
  auto output = std::make_shared<std::optional<Output>>(take_output(app));
  spawn(app, [&app, capture, output, id] {
    if (capture) capture->stop();
    send_cancel(app, id);
    discard(std::move(*output));
  });
  play_sound(app, "Pop");
  set_status(app, Status::idle());
}

// Ends dictation `id` with an error. The 30-second limit, a failed stop and an engine error may
// all call this; the first one makes the phase idle and the rest find another id and return.
void abandon(App& app, uint64_t id, const std::string& message) {
  auto& d = state(app);
  PhaseState old;
  {
    std::lock_guard l(d.phase_mutex);
    if (current_id(d.phase) != id) return;
    // Moved out whole, so a capture it holds isn't stopped or destroyed under the lock.
    old = std::move(d.phase);
    d.phase.value = PhaseState::Idle{};
  }
  // Unlike cancel, this ends the recording rather than discarding it, with no text to go with it.
  recording_sessions::end_dictation(app, id, "", "");
  set_cancel_enabled(app, false);
  auto output = std::make_shared<std::optional<Output>>(take_output(app));
  std::shared_ptr<audio::Recording> capture;
  // When the phase was Transcribing, the thread started by finish already owns the capture and
  // stops it.
  if (auto* r = std::get_if<PhaseState::Recording>(&old.value)) capture = std::move(r->capture);
  spawn(app, [&app, capture, output, id] {
    if (capture) capture->stop();
    send_cancel(app, id);
    discard(std::move(*output));
  });
  fail(app, message);
}

// Does on the calling thread what cancel and abandon hand to others, since a spawned thread might
// not get to run before the program ends.
void end_at_exit(App& app) {
  auto* dictation = app.try_state<Dictation>();
  if (!dictation) return;
  auto& d = Access::of(*dictation);
  PhaseState old;
  std::optional<uint64_t> id;
  {
    std::lock_guard l(d.phase_mutex);
    id = current_id(d.phase);
    if (!id) return;
    old = std::move(d.phase);
    d.phase.value = PhaseState::Idle{};
  }
  // Stopping the capture drops its sink, which finishes the WAV file.
  if (auto* r = std::get_if<PhaseState::Recording>(&old.value); r && r->capture) r->capture->stop();
  std::string heard;
  {
    std::lock_guard l(d.heard_mutex);
    // `heard` may still hold an earlier dictation's words, so its id has to match.
    if (d.heard && d.heard->first == *id) heard = std::string(mivona::text::trim(d.heard->second));
  }
  logger()->info("dictation ended by the quit: {} chars heard", heard.size());
  recording_sessions::end_dictation(app, *id, heard, "");
  discard(take_output(app));
  send_cancel(app, *id);
  history::step(app, "Quit", std::nullopt, heard.empty() ? std::nullopt : std::optional(heard));
  history::finish(app, history::Failed{std::string(kEndedByQuit)});
}

// With no dictation running there is nothing to change, and that counts as success.
mivona::Status set_layers(App& app, Json layers) {
  auto& d = state(app);
  std::optional<uint64_t> id;
  {
    std::lock_guard l(d.phase_mutex);
    id = current_id(d.phase);
  }
  if (!id) return {};
  return pipeline::send_message(app, pipeline::Message::layers(*id, std::move(layers)));
}

// Whoever gets the value is its sole owner, so two endings can't both use one session.
std::optional<Output> take_output(App& app) {
  auto& d = state(app);
  std::lock_guard l(d.output_mutex);
  std::optional<Output> out = std::move(d.output);
  // A moved-from optional still holds a value; without the reset, `d.output` would keep testing
  // true.
  d.output.reset();
  return out;
}

// Cancels a session's text that isn't committed yet. Text already typed stays where it is.
void discard(std::optional<Output> output) {
  if (!output) return;
  if (auto* s = std::get_if<std::unique_ptr<Inline>>(&output->value); s && *s && (*s)->ime_session) {
    (void)(*s)->ime_session->cancel();
  }
  // Dropping the output closes its session.
}

// Cleanup may change any part of the transcript, so it's refused once some of it can no longer be
// replaced: locked in for a session, or already typed. Marked text that isn't locked can still be
// exchanged and doesn't count.
bool apply_cleanup(App& app) {
  auto& d = state(app);
  bool in_place = false;
  {
    std::lock_guard l(d.output_mutex);
    if (d.output) {
      if (auto* s = std::get_if<std::unique_ptr<Inline>>(&d.output->value)) in_place = *s && (*s)->locked.has_value();
      if (auto* t = std::get_if<Output::Typing>(&d.output->value)) in_place = !t->typed.empty();
    }
  }
  if (in_place) {
    logger()->debug("cleanup skipped: part of the transcript is already in place");
    step(app, "Cleanup skipped", "part of the text was already in the field");
    return false;
  }
  if (!cleanup::routes(app).empty()) return true;
  step(app, "Cleanup off", cleanup::off_reason(app));
  return false;
}

bool is_active(App& app) {
  auto* d = app.try_state<Dictation>();
  return d && d->phase() != Phase::idle;
}

// Fills a Pending slot with the opened session, or with typing when opening failed. phase_mutex is
// released before output_mutex is taken.
void attach_session(App& app, uint64_t id, mivona::Result<std::unique_ptr<ime::imp::Session>> session) {
  auto& d = state(app);
  bool current;
  {
    std::lock_guard l(d.phase_mutex);
    current = current_id(d.phase) == id;
  }
  std::unique_lock out(d.output_mutex);
  // The output slot belongs to whichever dictation runs now: a session opened for one that
  // was cancelled (and followed at once by a new press) must not become the new one's.
  if (!current || !d.output || !std::holds_alternative<Output::Pending>(d.output->value)) {
    out.unlock();
    return;  // the dictation ended first: the session closes as it goes out of scope
  }
  if (session) {
    step(app, "Input method attached");
    auto live = std::make_unique<Inline>();
    live->ime_session = std::move(*session);
    d.output = Output{std::move(live)};
  } else {
    logger()->info("input method unavailable here, typing instead: {:#}", session.error());
    step(app, "Input method unavailable, typing instead", session.error().full());
    d.output = Output{Output::Typing{}};
  }
}

// Runs beside the dictation and may outlast it, so current() is asked again before each step that
// shows something.
void begin_output(App& app, uint64_t id, settings::Insertion insertion) {
  auto current = [&] {
    auto& d = state(app);
    std::lock_guard l(d.phase_mutex);
    return current_id(d.phase) == id;
  };
  const std::vector<std::string> routes = cleanup::routes(app);
  if (!routes.empty()) cleanup::prewarm(app);

  // The history draft and the indicator belong to the dictation that runs now: a cancelled
  // one's late output start leaves them to its successor.
  if (settings(app).cleanup_context && current()) {
    cleanup::Context context = cleanup::imp::read(app).value_or(cleanup::Context{});
    history::context(app, context);
    recording_sessions::dictation_context(app, id, context.app, context.window);
    std::vector<std::string> terms = vocabulary::on_screen(app, context);
    // Learning comes before the cut to kContextTerms, so terms beyond the fortieth are learned
    // too.
    vocabulary::learn(app, terms);
    if (terms.size() > kContextTerms) terms.resize(kContextTerms);
    std::string shown;
    for (const auto& t : terms) shown += (shown.empty() ? "" : ", ") + t;
    context.vocabulary = std::move(terms);
    debug::event(app, "context", "Terms on screen", shown);
    // The context is sent only when there is a cleanup route to use it.
    if (!routes.empty()) (void)pipeline::send_message(app, pipeline::Message::context(id, context.to_json()));
  }

  if (current()) indicator::show(app);

  // Typing and the floating window need no session; their slot was settled in on_press.
  if (insertion != settings::Insertion::InPlace) return;
  auto begun = ime::imp::Session::begin(app, checkpoint_callback(app));
  if (!begun) return attach_session(app, id, std::move(begun).error());
  if (begun->line && current()) indicator::anchor_to_line(app, *begun->line);
  attach_session(app, id, std::move(begun->session));
}

// The notice joins the same queue as the engine's events, so it's handled in turn with them on the
// worker, whatever thread the session calls from.
std::function<void()> checkpoint_callback(App& app) {
  return [&app] { enqueue(app, Work{Work::LockedIn{}}); };
}

// The engine page gets the samples before the file does, and a failed write is logged without
// stopping the dictation.
void Stream::audio(std::vector<float> samples) {
  pipeline::stream_audio(app_, 0, samples);
  if (audio_) {
    if (auto written = audio_->write(samples); !written)
      recordings_logger()->warn("couldn't save dictation audio: {:#}", written.error());
  }
}

// The start sound waits for the first level, when the microphone is really delivering, rather than
// for the key press.
void Stream::level(float rms) {
  if (!sounded_) {
    sounded_ = true;
    play_sound(app_, "Tink");
  }
  if (indicator::LIVE) app_.emit_to("indicator", "level", mivona::json_float(rms));
}

// ---------------------------------------------------------------------------------------------
// Worker

namespace {

// Handles items one after another in arrival order, each outside worker_mutex, so enqueue doesn't
// wait for a slow paste. After closing it goes on until the queue is empty.
void run_worker(App& app, Access::Fields& d) {
  for (;;) {
    std::optional<Work> work;
    {
      std::unique_lock l(d.worker_mutex);
      d.worker_cv.wait(l, [&] { return d.worker_closed || !d.queue.empty(); });
      if (d.queue.empty()) return;
      work = std::move(d.queue.front());
      d.queue.pop_front();
    }
    if (auto* e = std::get_if<Work::Event>(&work->value)) handle_event(app, e->id, e->event);
    else locked_in(app);
  }
}

}  // namespace

// The worker starts with the first item. It can't look at the queue until this lock is released,
// by which time the item is in it. After shutdown, work is dropped.
void enqueue(App& app, Work work) {
  auto& d = state(app);
  std::lock_guard l(d.worker_mutex);
  if (d.worker_closed) return;
  if (!d.worker_started) {
    d.worker_started = true;
    d.worker = std::thread([&d, &app] { run_worker(app, d); });
  }
  d.queue.push_back(std::move(work));
  d.worker_cv.notify_one();
}

// Compares whole characters, so the result is safe to cut at: "café" and "cafè" share the byte
// 0xC3 of their last letter, yet the result is 3, not 4.
size_t common_prefix(std::string_view a, std::string_view b) {
  size_t i = 0;
  while (i < a.size() && i < b.size()) {
    size_t len = char_len(a, i);
    if (i + len > b.size() || a.substr(i, len) != b.substr(i, len)) break;
    i += len;
  }
  return i;
}

// Return is pressed before the status says done, so the ending is announced after the last key.
void delivered(App& app, const std::string& text, bool submit) {
  if (submit) {
    step(app, "Pressed Return");
    press_return(app);
  }
  set_status(app, Status::done(text));
}

namespace {

// The answer can be out of date once the lock is released; handle_final checks again under the
// lock where it matters.
bool is_current(App& app, uint64_t id) {
  auto& d = state(app);
  std::lock_guard l(d.phase_mutex);
  return current_id(d.phase) == id;
}

void handle_partial(App& app, uint64_t id, const pipeline::Partial& p) {
  auto& d = state(app);
  {
    // Kept for end_at_exit, which saves these words if the program quits before a final result.
    std::lock_guard l(d.heard_mutex);
    d.heard.emplace(id, p.text);
  }
  logger()->debug("dictation {} has heard {} chars so far", id, p.text.size());
  std::string shown = p.live ? *p.live : p.text;
  if (is_current(app, id)) {
    std::unique_lock out(d.output_mutex);
    bool typing = false;
    if (d.output) {
      if (auto* slot = std::get_if<std::unique_ptr<Inline>>(&d.output->value); slot && *slot) {
        Inline& s = **slot;
        // An epoch is the stretch between two lock-ins. A partial from before the latest
        // checkpoint still includes text that is already in the field, so it isn't marked.
        if (p.epoch >= s.epoch) {
          // From this epoch on the engine's text starts after the locked part, so there is nothing
          // left to strip.
          if (s.locked && p.epoch >= s.locked_epoch) s.locked.reset();
          s.seq = p.seq;
          std::string mark = shown;
          // With "hello there" locked and "hello there world" heard, the shared prefix is cut off
          // and "world" is marked.
          if (s.locked) mark = std::string(mivona::text::trim_start(std::string_view(mark).substr(common_prefix(mark, *s.locked))));
          if (!mark.empty() && mark != s.marked) {
            auto answer = s.ime_session->mark(mark);
            if (!answer && answer.error().full() == ime::imp::kNoReply && !s.late) {
              // The reply may only be late: the session drops it when it comes, and the next
              // mark shows the text again. A second one in a row: it stopped responding.
              logger()->warn("input method didn't reply in time; carrying on");
              s.late = true;
            } else if (!answer) {
              logger()->warn("input method stopped responding, typing instead: {:#}", answer.error());
              step(app, "Input method stopped responding, typing instead", answer.error().full());
              // Destroys the Inline that s refers to, so s can't be used after this. The typing
              // block below handles this same partial with the new slot.
              d.output = Output{Output::Typing{}};  // drops the session
              typing = true;
            } else {
              s.late = false;
              s.marked = mark;
              // After a lock-in the field's text has changed, so the engine page gets the end of
              // what now stands before the caret, at most 600 characters.
              if (answer->before && s.epoch > 0) {
                Json context{{"before", last_chars(*answer->before, 600)}};
                (void)pipeline::send_message(app, pipeline::Message::context(id, std::move(context)));
              }
              if (answer->line) {
                indicator::anchor_to_line(app, *answer->line);
              } else {
                // The session gave no line, so the caret is looked up another way to place the
                // indicator.
                caret::Location located = caret::locate(app);
                if (auto* c = std::get_if<caret::Caret>(&located)) indicator::anchor_to_line(app, c->rect);
              }
            }
          }
        }
      } else if (std::holds_alternative<Output::Typing>(d.output->value)) {
        typing = true;
      }
    }
    if (typing) {
      auto& t = std::get<Output::Typing>(d.output->value);
      std::optional<std::string> rest;
      // Types only what was added: with "Hello " typed and "Hello wor" committed, the rest is
      // "wor". Committed text that doesn't extend the typed text is left for the final result.
      if (p.committed.size() > t.typed.size() && p.committed.compare(0, t.typed.size(), t.typed) == 0) {
        rest = p.committed.substr(t.typed.size());
        t.typed = p.committed;
      }
      // t points into the slot and can't be used past this line; `rest` is a copy, so the typing
      // needs no lock.
      out.unlock();
      if (rest) {
        if (auto typed = type_text(app, *rest); !typed) logger()->warn("couldn't type: {:#}", typed.error());
      }
      // The indicator shows what isn't typed yet: for "Hello world" with "Hello " committed, k is
      // 6 and "world" is shown. The minimum keeps substr in range, and a k inside a character
      // shows the whole text.
      size_t k = std::min(p.committed.size(), p.text.size());
      shown = on_boundary(p.text, k) ? std::string(mivona::text::trim(std::string_view(p.text).substr(k))) : p.text;
    }
    if (out.owns_lock()) out.unlock();
    app.emit_to("indicator", "partial", shown);
  }

  if (p.submit) {
    std::unique_lock out(d.output_mutex);
    bool press = false;
    if (d.output) {
      if (auto* slot = std::get_if<std::unique_ptr<Inline>>(&d.output->value); slot && *slot) {
        Inline& s = **slot;
        // Several partials of one epoch may ask for Return; `returned` lets the first one press
        // it. Without marked text there is nothing to send.
        if (p.epoch >= s.epoch && !s.marked.empty() && s.returned != s.epoch) {
          s.returned = s.epoch;
          press = true;
        }
      }
    }
    out.unlock();
    if (press) {
      // Return makes the input method lock in the marked text first; that lock-in comes back
      // later as a LockedIn item.
      step(app, "Pressed Return");
      press_return(app);
    }
  }
}

void handle_final(App& app, uint64_t id, const pipeline::Final& f) {
  auto& d = state(app);
  logger()->debug("dictation {} final result received", id);
  if (f.cleanup) logger()->debug("cleanup: {}", *f.cleanup);
  // The words as first transcribed, when the stages include them; otherwise the final text stands
  // for both.
  std::string raw = f.text;
  if (f.stages) {
    for (const auto& s : *f.stages) {
      if (s.label == "Transcribed") {
        raw = s.text;
        break;
      }
    }
  }
  std::string text(mivona::text::trim(f.text));
  // The dictation's recording is stored once its text is out, whichever way this ends: the
  // text doesn't wait for the recording's files or the windows' new row.
  struct StoreAfter {
    // Copies, because `text` is shortened further down.
    App& app;
    uint64_t id;
    std::string raw, text;
    ~StoreAfter() { recording_sessions::end_dictation(app, id, raw, text); }
  } store_after{app, id, raw, text};
  if (is_current(app, id)) history::stages(app, f.stages.value_or(std::vector<pipeline::Stage>{}));
  {
    std::lock_guard l(d.phase_mutex);
    auto* t = std::get_if<PhaseState::Transcribing>(&d.phase.value);
    // The deciding check: past it the phase is idle and this thread alone ends the dictation, so
    // the time limit's abandon does nothing.
    if (!t || t->id != id) return;  // cancelled or abandoned: the result goes no further
    d.phase.value = PhaseState::Idle{};
  }
  // A closing carriage return asks for Return to be pressed. It's looked for in f.text, before
  // trimming.
  const bool submit = !f.text.empty() && f.text.back() == '\r';
  auto set_last = [&](const std::string& s) {
    std::lock_guard l(d.last_mutex);
    d.last = s;
  };
  std::optional<Output> output = take_output(app);
  // Taken whichever way the text goes out, so it doesn't stay behind for the next dictation.
  std::optional<std::shared_future<paste::Saved>> saved = take_saved_clipboard(app, id);

  if (output && std::holds_alternative<std::unique_ptr<Inline>>(output->value) &&
      std::get<std::unique_ptr<Inline>>(output->value)) {
    std::unique_ptr<Inline> s = std::move(std::get<std::unique_ptr<Inline>>(output->value));
    if (s->locked) {
      // Same rule as in handle_partial: with a locked_epoch of 2, a result of epoch 2 is all new,
      // while one of epoch 1 still begins with the locked text.
      if (f.epoch >= s->locked_epoch) s->locked.reset();
      else text = std::string(mivona::text::trim_start(std::string_view(text).substr(common_prefix(text, *s->locked))));
    }
    // `full` is the whole dictation for the menu and the status; only `text`, the part not yet in
    // the field, is committed.
    const std::string full = join_space(s->committed, text);
    if (!full.empty()) set_last(full);
    std::optional<Error> failure;
    if (!text.empty()) {
      auto committed = s->ime_session->commit(text);
      if (!committed) {
        failure = committed.error();
      } else if (*committed) {
        // The commit went through but handed text back: the app doesn't take it from an input
        // method, so it has to be typed.
        step(app, "The app only takes typed text, typing it");
        if (auto typed = type_text(app, **committed); !typed) failure = typed.error();
      } else {
        step(app, "Committed in place");
      }
    } else if (auto cleared = s->ime_session->cancel(); !cleared) {
      failure = cleared.error();
    }
    if (!failure) {
      if (full.empty()) set_status(app, Status::idle());
      else delivered(app, full, submit);
    } else {
      // The session is cancelled before pasting, so its marked text doesn't stand beside the
      // pasted text.
      logger()->warn("input method commit failed, pasting instead: {:#}", *failure);
      (void)s->ime_session->cancel();
      if (text.empty()) {
        set_status(app, Status::idle());
      } else if (trusted(app)) {
        if (auto pasted = insert_text(app, text, settings(app).restore_clipboard); pasted) delivered(app, full, submit);
        else fail(app, pasted.error().full());
      } else {
        fail(app, kLostAccess);
      }
    }
    s.reset();  // closes the session
    return;
  }

  if (text.empty()) {
    discard(std::move(output));
    set_status(app, Status::idle());
    return;
  }
  set_last(text);
  if (!trusted(app)) return fail(app, kLostAccess);
  if (output && std::holds_alternative<Output::Typing>(output->value)) {
    const std::string& typed = std::get<Output::Typing>(output->value).typed;
    std::string rest;
    // A typed "Hello " doesn't match the trimmed "Hello", so the other branch runs: the shared
    // prefix is 5, the rest is empty and nothing more is typed.
    if (text.compare(0, typed.size(), typed) == 0 && text.size() >= typed.size()) {
      rest = text.substr(typed.size());
    } else {
      logger()->warn("final transcript doesn't extend the typed text; typing the difference");
      rest = text.substr(common_prefix(text, typed));
    }
    if (!rest.empty()) {
      step(app, "Typed", rest);
      if (auto t = type_text(app, rest); !t) return fail(app, t.error().full());
    }
    return delivered(app, text, submit);
  }
  step(app, "Pasted");
  const bool restore = settings(app).restore_clipboard;
  // With a clipboard read begun when the recording ended, the paste gets its future; otherwise
  // insert_text is called without one.
  auto pasted = saved ? paste::insert_text(app, text, restore, std::move(*saved)) : insert_text(app, text, restore);
  if (!pasted) return fail(app, pasted.error().full());
  delivered(app, text, submit);
}

}  // namespace

// Runs on the worker. Each branch checks the id itself before acting on the dictation.
void handle_event(App& app, uint64_t id, const pipeline::Event& event) {
  auto& d = state(app);
  if (auto* speech = std::get_if<pipeline::Speech>(&event)) {
    bool recording;
    {
      std::lock_guard l(d.phase_mutex);
      auto* r = std::get_if<PhaseState::Recording>(&d.phase.value);
      recording = r && r->id == id;
    }
    if (recording) app.emit_to("indicator", "speaking", speech->speaking);
    std::lock_guard l(d.started_mutex);
    std::optional<uint64_t> start = d.speech_started_ms;
    // Cleared on each speech event, so a second "stopped" in a row records nothing.
    d.speech_started_ms.reset();
    uint64_t now = d.clock->wall_ms();
    if (speech->speaking) {
      d.speech_started_ms = now;
    } else if (start) {
      // The wall clock can be set back during speech; the length is then 0 rather than an unsigned
      // wrap-around.
      debug::push(app, *start, now >= *start ? now - *start : 0, "speech", "Speech", std::nullopt);
    }
  } else if (auto* e = std::get_if<pipeline::EngineError>(&event)) {
    abandon(app, id, e->message);
  } else if (auto* p = std::get_if<pipeline::Partial>(&event)) {
    handle_partial(app, id, *p);
  } else if (auto* f = std::get_if<pipeline::Final>(&event)) {
    handle_final(app, id, *f);
  }
}

// Called when the marked text has become ordinary text in the field. Moves it from `marked` to
// `committed`, and keeps it in `locked` so that later results, which may still contain it, can
// have it cut off.
void locked_in(App& app) {
  auto& d = state(app);
  bool recording;
  std::optional<uint64_t> id;
  {
    std::lock_guard l(d.phase_mutex);
    recording = std::holds_alternative<PhaseState::Recording>(d.phase.value);
    id = current_id(d.phase);
  }
  std::lock_guard out(d.output_mutex);
  if (!d.output) return;
  auto* slot = std::get_if<std::unique_ptr<Inline>>(&d.output->value);
  if (!slot || !*slot || (*slot)->marked.empty()) return;
  Inline& s = **slot;
  std::string live = std::move(s.marked);
  // A moved-from string has no set contents, and an empty `marked` has to mean that nothing is
  // marked.
  s.marked.clear();
  s.committed = join_space(s.committed, live);
  step(app, "You typed or clicked: live text locked in", live);
  // An earlier lock the engine hasn't caught up with is extended: "one" and then "two" give "one
  // two".
  std::string lock = s.locked ? join_space(*s.locked, live) : live;
  // No result reaches this epoch, so without a checkpoint the locked text goes on being stripped
  // to the end.
  uint64_t lock_epoch = std::numeric_limits<uint64_t>::max();
  if (recording && s.seq && id) {
    // Asks the engine page to begin afresh after the last partial used. The epoch is raised only
    // when the message went out: from 0 it becomes 1, partials of epoch 0 are then skipped, and
    // the first of epoch 1 clears the lock.
    if (pipeline::send_message(app, pipeline::Message::checkpoint(*id, *s.seq))) {
      ++s.epoch;
      lock_epoch = s.epoch;
    }
  }
  s.locked = std::move(lock);
  s.locked_epoch = lock_epoch;
}

}  // namespace dictation
