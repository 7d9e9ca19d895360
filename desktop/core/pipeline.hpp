// The road between the core and the hidden engine page. Core to page: one channel that the
// page registers (attach_engine), carrying JSON messages tagged by "type" and raw audio
// frames (stream id 0 is the running dictation, any other id a recording track's tag). Page to
// core: dictation results as `pipeline::Event`, read here for the `dictation_event` command.
// Sends come from many threads; the channel slot's lock is held only to copy the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/history.hpp"
#include "platform/app/app.hpp"

namespace pipeline {

using mivona::Json;

// Shared state: the engine page's channel, empty until the page attaches.
struct Pipeline {
  std::mutex mutex;
  std::shared_ptr<platform::Channel> channel;
};

// A track of a running recording: its frames arrive under `tag` (never 0).
struct TrackStream {
  uint32_t tag = 0;
  std::string speaker;
};

// A stored track the page reads back through `read_track`.
struct SavedTrack {
  std::string speaker;
  uint64_t samples = 0;
};

// A message to the engine page: a JSON object whose first key is "type".
struct Message {
  Json json;

  static Message start(uint64_t id, Json commands, const std::vector<std::string>& cleanup,
                       const std::vector<std::string>& vocabulary, Json layers);
  static Message stop(uint64_t id, bool cleanup);
  static Message context(uint64_t id, Json context);
  static Message layers(uint64_t id, Json layers);
  static Message cancel(uint64_t id);
  static Message checkpoint(uint64_t id, uint64_t seq);
  static Message recording_start(const std::string& id, const std::vector<TrackStream>& tracks,
                                 const std::vector<std::string>& vocabulary);
  static Message recording_stop(const std::string& id);
  static Message recording_replay(const std::string& id, const std::vector<SavedTrack>& tracks,
                                  const std::vector<std::string>& vocabulary);
};

// One stage of the page's processing of a final text (the first is "Transcribed", carrying
// the recogniser's raw text), recorded as history steps.
using Stage = history::Stage;

struct Partial {
  std::string text;                 // the whole text heard in the current epoch, processed
  std::string committed;            // the part of text that will not change any more
  std::optional<std::string> live;  // what to show while speaking
  uint64_t seq = 0;
  uint64_t epoch = 0;
  bool submit = false;  // the committed text ends with a carriage return
};

struct Final {
  std::string text;  // ends with a carriage return when a voice command asked for Return
  uint64_t epoch = 0;
  std::optional<std::string> cleanup;
  std::optional<std::vector<Stage>> stages;
};

struct Speech {
  bool speaking = false;
};

struct EngineError {
  std::string message;
};

using Event = std::variant<Partial, Final, Speech, EngineError>;

// Reads the `event` argument of `dictation_event`. Refuses (with the reader's message) a
// missing or unknown "type", a missing required key, and a value of the wrong JSON type.
mivona::Result<Event> read_event(const Json& j);
mivona::Result<Stage> read_stage(const Json& j);

// Stores the page's channel, replacing any earlier one.
void attach(platform::App& app, std::shared_ptr<platform::Channel> channel);

using Body = std::variant<Json, std::span<const uint8_t>>;
// Sends one body; "speech engine isn't running" without a channel.
mivona::Status send(platform::App& app, const Body& body);
mivona::Status send_message(platform::App& app, const Message& message);

// The frame of one chunk: the stream id as u32 LE, then the samples as f32 LE.
std::vector<uint8_t> audio_frame(uint32_t stream, std::span<const float> samples);
// Sends one frame; a failure is logged as a warning and dropped.
void stream_audio(platform::App& app, uint32_t stream, std::span<const float> samples);

// What the start message carries besides the id, as the settings and clean-up give it. The
// message's vocabulary is settings::custom_word_list(custom_words), the list learning reads.
struct StartInputs {
  Json voice_commands = nullptr;  // the stored records, or null when the setting is absent
  std::vector<std::string> cleanup_routes;
  std::string custom_words;
  Json refine = Json::object();
};
mivona::Status start(platform::App& app, uint64_t id, const StartInputs& inputs);

mivona::Status send_recording_start(platform::App& app, const std::string& id,
                                    const std::vector<std::pair<uint32_t, std::string>>& tracks,
                                    const std::vector<std::string>& vocabulary);
mivona::Status send_recording_replay(platform::App& app, const std::string& id, const std::vector<SavedTrack>& tracks,
                                     const std::vector<std::string>& vocabulary);

}  // namespace pipeline
