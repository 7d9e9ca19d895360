#include "core/recordings.hpp"

#include "base/log.hpp"

namespace recordings {

namespace {
auto logger() { return mivona::log::target("recordings"); }
}  // namespace

std::string_view name(Kind kind) {
  switch (kind) {
    case Kind::meeting: return "meeting";
    case Kind::note: return "note";
    case Kind::dictation: return "dictation";
    case Kind::upload: return "upload";
  }
  return "meeting";
}

RecordingStatus status(App&) { return {}; }

void toggle(App&, Kind kind) {
  logger()->debug("{} recording asked for", name(kind));
  logger()->warn("couldn't start recording: {}", "recording isn't available on this system yet");
}

void on_shortcut(App&) {}

void stop_all(App&) { logger()->debug("no recording to stop: recording isn't available on this system yet"); }

mivona::Result<std::unique_ptr<DictationAudio>> open_dictation(App&, uint64_t) {
  logger()->debug("no audio kept for the dictation: recording isn't available on this system yet");
  return std::unique_ptr<DictationAudio>();
}

void discard_dictation(App&, uint64_t) {}

void end_dictation(App&, uint64_t, const std::string&, const std::string&) {}

void dictation_context(App&, uint64_t, std::optional<std::string>, std::optional<std::string>) {}

}  // namespace recordings
