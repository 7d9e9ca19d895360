#include "core/pipeline.hpp"

#include <bit>
#include <cstring>

#include "base/json_read.hpp"
#include "base/log.hpp"
#include "core/settings.hpp"

namespace pipeline {
namespace {

using mivona::Error;
using mivona::Result;

auto logger() { return mivona::log::target("pipeline"); }

Json words(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Error invalid(const Json& j, std::string_view expected) { return mivona::json_read::invalid_type(j, expected); }

// Reads object fields with the reader's error texts.
class Fields {
 public:
  explicit Fields(const Json& j) : j_(j) {}

  const Json* find(const char* key) const {
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  Result<std::string> string(const char* key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return invalid(*v, "a string");
    return v->get<std::string>();
  }
  // Missing or null: none.
  Result<std::optional<std::string>> optional_string(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return invalid(*v, "a string");
    return std::optional<std::string>(v->get<std::string>());
  }
  Result<uint64_t> u64(const char* key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    if (v->is_number_integer()) return mivona::err("invalid value: {}, expected u64", mivona::json_read::describe(*v));
    return invalid(*v, "u64");
  }
  Result<bool> boolean(const char* key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return invalid(*v, "a boolean");
    return v->get<bool>();
  }
  static Error missing(const char* key) { return mivona::err("missing field `{}`", key); }

 private:
  const Json& j_;
};

#define READ(var, expr)            \
  auto var##_r_ = (expr);          \
  if (!var##_r_) return std::move(var##_r_).error(); \
  auto var = std::move(*var##_r_)

}  // namespace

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
  for (const auto& track : tracks) t.push_back(Json{{"speaker", track.speaker}, {"samples", track.samples}});
  Json j = Json::object();
  j["type"] = "recordingReplay";
  j["id"] = id;
  j["tracks"] = std::move(t);
  j["vocabulary"] = words(vocabulary);
  return {std::move(j)};
}

Result<Stage> read_stage(const Json& j) {
  if (!j.is_object()) return invalid(j, "struct Stage");
  Fields f(j);
  READ(label, f.string("label"));
  READ(detail, f.optional_string("detail"));
  READ(text, f.string("text"));
  return Stage{std::move(label), std::move(detail), std::move(text)};
}

Result<Event> read_event(const Json& j) {
  if (!j.is_object()) return invalid(j, "internally tagged enum Event");
  Fields f(j);
  const Json* type = f.find("type");
  if (!type) return Fields::missing("type");
  if (!type->is_string()) return invalid(*type, "variant identifier");
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "partial") {
    Partial p;
    READ(text, f.string("text"));
    READ(committed, f.string("committed"));
    READ(live, f.optional_string("live"));
    READ(seq, f.u64("seq"));
    READ(epoch, f.u64("epoch"));
    p.text = std::move(text);
    p.committed = std::move(committed);
    p.live = std::move(live);
    p.seq = seq;
    p.epoch = epoch;
    if (f.find("submit")) {
      READ(submit, f.boolean("submit"));
      p.submit = submit;
    }
    return Event{std::move(p)};
  }
  if (name == "final") {
    Final fin;
    READ(text, f.string("text"));
    READ(epoch, f.u64("epoch"));
    READ(cleanup, f.optional_string("cleanup"));
    fin.text = std::move(text);
    fin.epoch = epoch;
    fin.cleanup = std::move(cleanup);
    if (const Json* stages = f.find("stages"); stages && !stages->is_null()) {
      if (!stages->is_array()) return invalid(*stages, "a sequence");
      std::vector<Stage> list;
      for (const auto& s : *stages) {
        auto stage = read_stage(s);
        if (!stage) return std::move(stage).error();
        list.push_back(std::move(*stage));
      }
      fin.stages = std::move(list);
    }
    return Event{std::move(fin)};
  }
  if (name == "speech") {
    READ(speaking, f.boolean("speaking"));
    return Event{Speech{speaking}};
  }
  if (name == "error") {
    READ(message, f.string("message"));
    return Event{EngineError{std::move(message)}};
  }
  return mivona::err("unknown variant `{}`, expected one of `partial`, `final`, `speech`, `error`", name);
}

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
    channel = p.channel;
  }
  if (!channel) return Error("speech engine isn't running");
  bool sent = std::visit(
      [&](const auto& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Json>) return channel->send_json(b);
        else return channel->send_bytes(b.data(), b.size());
      },
      body);
  if (!sent) return Error("the speech engine's page is gone");
  return {};
}

mivona::Status send_message(platform::App& app, const Message& message) { return send(app, Body{message.json}); }

std::vector<uint8_t> audio_frame(uint32_t stream, std::span<const float> samples) {
  static_assert(std::endian::native == std::endian::little, "frames are little-endian");
  std::vector<uint8_t> frame(4 + 4 * samples.size());
  std::memcpy(frame.data(), &stream, 4);
  if (!samples.empty()) std::memcpy(frame.data() + 4, samples.data(), 4 * samples.size());
  return frame;
}

void stream_audio(platform::App& app, uint32_t stream, std::span<const float> samples) {
  auto frame = audio_frame(stream, samples);
  if (auto sent = send(app, Body{std::span<const uint8_t>(frame)}); !sent)
    logger()->warn("couldn't stream audio to the engine: {:#}", sent.error());
}

mivona::Status start(platform::App& app, uint64_t id, const StartInputs& inputs) {
  return send_message(app, Message::start(id, inputs.voice_commands, inputs.cleanup_routes,
                                          settings::custom_word_list(inputs.custom_words), inputs.refine));
}

mivona::Status send_recording_start(platform::App& app, const std::string& id,
                                    const std::vector<std::pair<uint32_t, std::string>>& tracks,
                                    const std::vector<std::string>& vocabulary) {
  std::vector<TrackStream> streams;
  for (const auto& [tag, speaker] : tracks) streams.push_back({tag, speaker});
  return send_message(app, Message::recording_start(id, streams, vocabulary));
}

mivona::Status send_recording_replay(platform::App& app, const std::string& id, const std::vector<SavedTrack>& tracks,
                                     const std::vector<std::string>& vocabulary) {
  return send_message(app, Message::recording_replay(id, tracks, vocabulary));
}

}  // namespace pipeline
