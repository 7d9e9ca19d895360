/*
 * Builds the JSON messages and binary audio frames for the speech engine, and turns the JSON it
 * reports back into typed events. Outgoing traffic passes through send, which uses the channel
 * that attach last stored in the shared Pipeline state, so sending fails until a channel is
 * attached. The Message functions only build JSON; the helpers near the end build and send in one
 * step. Nothing here tracks ids or the order of start, audio and stop, so that is left to the
 * caller.
 */
#include "core/pipeline.hpp"

#include <bit>
#include <cstring>

#include "base/json_read.hpp"
#include "base/log.hpp"
#include "core/settings.hpp"

namespace pipeline {
namespace {

namespace jr = mivona::json_read;

using mivona::Error;
using mivona::Result;

auto logger() { return mivona::log::target("pipeline"); }

Json words(const std::vector<std::string>& v) {
  // Created as an array explicitly, so an empty list is sent as [] and not as null.
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// `commands` and `layers` are moved in as they are, with no check of their shape. Dictation
// messages like this one carry a numeric id, while the recording messages use a string.
Message Message::start(uint64_t id, Json commands, const std::vector<std::string>& cleanup,
                       const std::vector<std::string>& vocabulary, Json layers) {
  Json j = Json::object();
  j["type"] = "start";
  j["id"] = id;
  j["commands"] = std::move(commands);
  j["cleanup"] = words(cleanup);
  j["vocabulary"] = words(vocabulary);
  j["layers"] = std::move(layers);
  return {std::move(j)};
}

// The braced name and value pairs become a JSON object; the inner braces are the Json, the outer
// ones the Message around it.
Message Message::stop(uint64_t id, bool cleanup) { return {Json{{"type", "stop"}, {"id", id}, {"cleanup", cleanup}}}; }

Message Message::context(uint64_t id, Json context) {
  Json j = Json::object();
  j["type"] = "context";
  j["id"] = id;
  j["context"] = std::move(context);
  return {std::move(j)};
}

Message Message::layers(uint64_t id, Json layers) {
  Json j = Json::object();
  j["type"] = "layers";
  j["id"] = id;
  j["layers"] = std::move(layers);
  return {std::move(j)};
}

Message Message::cancel(uint64_t id) { return {Json{{"type", "cancel"}, {"id", id}}}; }

Message Message::checkpoint(uint64_t id, uint64_t seq) {
  return {Json{{"type", "checkpoint"}, {"id", id}, {"seq", seq}}};
}

Message Message::recording_start(const std::string& id, const std::vector<TrackStream>& tracks,
                                 const std::vector<std::string>& vocabulary) {
  Json t = Json::array();
  for (const auto& track : tracks) t.push_back(Json{{"tag", track.tag}, {"speaker", track.speaker}});
  Json j = Json::object();
  j["type"] = "recordingStart";
  j["id"] = id;
  j["tracks"] = std::move(t);
  j["vocabulary"] = words(vocabulary);
  return {std::move(j)};
}

Message Message::recording_stop(const std::string& id) { return {Json{{"type", "recordingStop"}, {"id", id}}}; }

Message Message::recording_replay(const std::string& id, const std::vector<SavedTrack>& tracks,
                                  const std::vector<std::string>& vocabulary) {
  Json t = Json::array();
  // Unlike recording_start, a replay gives each track's `samples` in the message itself and has no
  // tag.
  for (const auto& track : tracks) t.push_back(Json{{"speaker", track.speaker}, {"samples", track.samples}});
  Json j = Json::object();
  j["type"] = "recordingReplay";
  j["id"] = id;
  j["tracks"] = std::move(t);
  j["vocabulary"] = words(vocabulary);
  return {std::move(j)};
}

Result<Stage> read_stage(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Stage");
  Stage stage;
  READ_INTO(stage.label, jr::field(j, "label", jr::string));
  // `detail` is the one field a stage may lack; `label` and `text` are read as required.
  READ_INTO(stage.detail, jr::optional_field(j, "detail", jr::optional_string));
  READ_INTO(stage.text, jr::field(j, "text", jr::string));
  return stage;
}

// The "type" member decides which fields are read, so it is checked first. A missing tag, a tag
// that isn't a string and an unknown name each give a different error.
Result<Event> read_event(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "internally tagged enum Event");
  const Json* type = jr::find(j, "type");
  if (!type) return jr::missing_field("type");
  if (!type->is_string()) return jr::invalid_type(*type, "variant identifier");
  // get_ref requires a string, so the type check above has to stay ahead of it. The reference
  // points into `j` and copies nothing.
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "partial") {
    Partial p;
    READ_INTO(p.text, jr::field(j, "text", jr::string));
    READ_INTO(p.committed, jr::field(j, "committed", jr::string));
    READ_INTO(p.live, jr::optional_field(j, "live", jr::optional_string));
    READ_INTO(p.seq, jr::field(j, "seq", jr::u64));
    READ_INTO(p.epoch, jr::field(j, "epoch", jr::u64));
    // When "submit" is absent the default of Partial stands; when present it is read as a required
    // boolean.
    if (jr::find(j, "submit")) READ_INTO(p.submit, jr::field(j, "submit", jr::boolean));
    return Event{std::move(p)};
  }
  if (name == "final") {
    Final fin;
    READ_INTO(fin.text, jr::field(j, "text", jr::string));
    READ_INTO(fin.epoch, jr::field(j, "epoch", jr::u64));
    READ_INTO(fin.cleanup, jr::optional_field(j, "cleanup", jr::optional_string));
    // Both a missing "stages" and an explicit null leave the list as it was constructed. Anything
    // else is read as a sequence, with read_stage applied to its elements.
    if (const Json* stages = jr::find(j, "stages"); stages && !stages->is_null())
      READ_INTO(fin.stages, jr::sequence<Stage>(*stages, read_stage));
    return Event{std::move(fin)};
  }
  if (name == "speech") {
    Speech speech;
    READ_INTO(speech.speaking, jr::field(j, "speaking", jr::boolean));
    return Event{speech};
  }
  if (name == "error") {
    EngineError error;
    READ_INTO(error.message, jr::field(j, "message", jr::string));
    return Event{std::move(error)};
  }
  return jr::unknown_variant(name, {"partial", "final", "speech", "error"});
}

// Replaces the channel for later sends. A send already under way holds its own pointer and
// finishes on the old channel; attaching a null pointer makes later sends fail as not running.
void attach(platform::App& app, std::shared_ptr<platform::Channel> channel) {
  auto& p = app.state<Pipeline>();
  std::lock_guard l(p.mutex);
  p.channel = std::move(channel);
}

mivona::Status send(platform::App& app, const Body& body) {
  std::shared_ptr<platform::Channel> channel;
  {
    auto& p = app.state<Pipeline>();
    std::lock_guard l(p.mutex);
    // Only the pointer is copied under the lock. Sending happens after it is released, so a slow
    // send can't hold up attach, and the copy keeps the channel alive meanwhile.
    channel = p.channel;
  }
  if (!channel) return Error("speech engine isn't running");
  bool sent = std::visit(
      [&](const auto& b) {
        // The branch is chosen at compile time because the two alternatives need different calls:
        // JSON goes as a message, a byte span as raw data.
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Json>) return channel->send_json(b);
        else return channel->send_bytes(b.data(), b.size());
      },
      body);
  if (!sent) return Error("the speech engine's page is gone");
  return {};
}

// The message is const, so its JSON is copied into the body.
mivona::Status send_message(platform::App& app, const Message& message) { return send(app, Body{message.json}); }

std::vector<uint8_t> audio_frame(uint32_t stream, std::span<const float> samples) {
  static_assert(std::endian::native == std::endian::little, "frames are little-endian");
  // A frame is the 4-byte stream number followed by 4 bytes per sample. Stream 7 with three
  // samples takes 4 + 12 = 16 bytes and begins 07 00 00 00. memcpy keeps the machine's byte order,
  // which is why the assertion above is needed.
  std::vector<uint8_t> frame(4 + 4 * samples.size());
  std::memcpy(frame.data(), &stream, 4);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes. The frame is then just the stream number.
  if (!samples.empty()) std::memcpy(frame.data() + 4, samples.data(), 4 * samples.size());
  return frame;
}

void stream_audio(platform::App& app, uint32_t stream, std::span<const float> samples) {
  // The body only borrows these bytes, so the frame must be a named local that lives until send
  // returns.
  auto frame = audio_frame(stream, samples);
  if (auto sent = send(app, Body{std::span<const uint8_t>(frame)}); !sent)
    logger()->warn("couldn't stream audio to the engine: {:#}", sent.error());
}

// Maps the inputs to the message's names: `refine` becomes "layers", `cleanup_routes` becomes
// "cleanup", and the custom words are first turned into a list for "vocabulary".
mivona::Status start(platform::App& app, uint64_t id, const StartInputs& inputs) {
  return send_message(app, Message::start(id, inputs.voice_commands, inputs.cleanup_routes,
                                          settings::custom_word_list(inputs.custom_words), inputs.refine));
}

mivona::Status send_recording_start(platform::App& app, const std::string& id,
                                    const std::vector<std::pair<uint32_t, std::string>>& tracks,
                                    const std::vector<std::string>& vocabulary) {
  std::vector<TrackStream> streams;
  // Keeps the caller's track order; with no tracks the message carries an empty array.
  for (const auto& [tag, speaker] : tracks) streams.push_back({tag, speaker});
  return send_message(app, Message::recording_start(id, streams, vocabulary));
}

mivona::Status send_recording_replay(platform::App& app, const std::string& id, const std::vector<SavedTrack>& tracks,
                                     const std::vector<std::string>& vocabulary) {
  return send_message(app, Message::recording_replay(id, tracks, vocabulary));
}

}  // namespace pipeline
