// The engine-page bridge: message layouts, audio frames, the start message's inputs, the
// reading of the page's dictation events, and sends with and without a channel.
#include "core/pipeline.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/settings.hpp"
#include "platform/app/fake/fake_app.hpp"

namespace {

using mivona::Json;

// The comparison is on the dumped text, not on parsed values, so a message with the right values
// but its keys in another order fails. The rows also pin how empty inputs are written: null
// commands stay as null, and an empty vocabulary stays as [] instead of being left out.
TEST(PipelineMessages, KeysComeInTheirDeclaredOrder) {
  struct Case {
    pipeline::Message message;
    std::string json;
  };
  for (const auto& c : std::vector<Case>{
           {pipeline::Message::start(7, nullptr, {"refine"}, {"Mivona"}, Json::object()),
            R"({"type":"start","id":7,"commands":null,"cleanup":["refine"],"vocabulary":["Mivona"],"layers":{}})"},
           {pipeline::Message::stop(7, false), R"({"type":"stop","id":7,"cleanup":false})"},
           {pipeline::Message::context(7, Json{{"app", "Notes"}, {"before", "Dear"}}),
            R"({"type":"context","id":7,"context":{"app":"Notes","before":"Dear"}})"},
           {pipeline::Message::layers(7, Json{{"fit", false}}), R"({"type":"layers","id":7,"layers":{"fit":false}})"},
           {pipeline::Message::cancel(7), R"({"type":"cancel","id":7})"},
           {pipeline::Message::checkpoint(7, 12), R"({"type":"checkpoint","id":7,"seq":12})"},
           {pipeline::Message::recording_start("1700000000000", {{3, "you"}, {4, "others"}}, {}),
            R"({"type":"recordingStart","id":"1700000000000","tracks":[{"tag":3,"speaker":"you"},{"tag":4,"speaker":"others"}],"vocabulary":[]})"},
           {pipeline::Message::recording_stop("r"), R"({"type":"recordingStop","id":"r"})"},
           {pipeline::Message::recording_replay("r", {{"you", 480000}}, {"x"}),
            R"({"type":"recordingReplay","id":"r","tracks":[{"speaker":"you","samples":480000}],"vocabulary":["x"]})"},
       })
    EXPECT_EQ(c.message.json.dump(), c.json);
}

TEST(PipelineFrames, StreamIdThenLittleEndianFloats) {
  auto empty = pipeline::audio_frame(0, {});
  EXPECT_EQ(empty, (std::vector<uint8_t>{0, 0, 0, 0}));
  std::vector<float> samples{1.0f, -0.5f};
  // The four bytes of this id all differ, so any wrong byte order shows: the lowest byte, 4, must
  // come first. The size is 4 bytes of id plus 2 samples of 4 bytes, 12 in all.
  auto frame = pipeline::audio_frame(0x01020304, samples);
  ASSERT_EQ(frame.size(), 12u);
  EXPECT_EQ((std::vector<uint8_t>(frame.begin(), frame.begin() + 4)), (std::vector<uint8_t>{4, 3, 2, 1}));
  // 1.0f has the bit pattern 0x3F800000, which reads 00 00 80 3F with the low byte first.
  EXPECT_EQ((std::vector<uint8_t>(frame.begin() + 4, frame.begin() + 8)), (std::vector<uint8_t>{0, 0, 0x80, 0x3F}));
  float second;
  // The frame is plain bytes, so the second sample, at offset 4 + 4 = 8, is copied into a float
  // instead of being read through a cast pointer.
  std::memcpy(&second, frame.data() + 8, 4);
  EXPECT_EQ(second, -0.5f);
}

struct EventCase {
  std::string json;
  std::string error;  // empty: accepted
};

// Every row is well-formed JSON, so a refusal comes from read_event and not from the parser. The
// rows separate absent from null: live may be either, while submit may be absent but not null.
// Unknown keys such as extra are passed over, and type names are case-sensitive.
TEST(PipelineEvents, AcceptsAndRefusesAsTheReaderSays) {
  for (const auto& c : std::vector<EventCase>{
           {R"({"type":"partial","text":"a","committed":""  ,"seq":1,"epoch":0})", ""},
           {R"({"type":"partial","text":"a","committed":"","live":null,"seq":1,"epoch":0,"extra":5})", ""},
           {R"({"type":"partial","text":"a","committed":"","seq":1,"epoch":0,"submit":null})",
            "invalid type: null, expected a boolean"},
           {R"({"type":"partial","text":"a","seq":1,"epoch":0})", "missing field `committed`"},
           {R"({"type":"partial","text":"a","committed":"","seq":-1,"epoch":0})",
            "invalid value: integer `-1`, expected u64"},
           {R"({"type":"partial","text":"a","committed":"","seq":1.5,"epoch":0})",
            "invalid type: floating point `1.5`, expected u64"},
           {R"({"type":"final","text":"done","epoch":0})", ""},
           {R"({"type":"final","text":"done","epoch":0,"cleanup":null,"stages":null})", ""},
           {R"({"type":"final","text":"done","epoch":0,"stages":[{"label":"Transcribed","text":"done"}]})", ""},
           {R"({"type":"final","text":"done","epoch":0,"stages":[{"label":"Transcribed"}]})", "missing field `text`"},
           {R"({"type":"final","epoch":0})", "missing field `text`"},
           {R"({"type":"speech","speaking":true})", ""},
           {R"({"type":"speech","speaking":"yes"})", "invalid type: string \"yes\", expected a boolean"},
           {R"({"type":"error","message":"model failed"})", ""},
           {R"({"type":"Partial","text":"a","committed":"","seq":1,"epoch":0})",
            "unknown variant `Partial`, expected one of `partial`, `final`, `speech`, `error`"},
           {R"({"text":"a"})", "missing field `type`"},
           {R"([1])", "invalid type: sequence, expected internally tagged enum Event"},
       }) {
    auto parsed = pipeline::read_event(Json::parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.json << ": " << parsed.error().full();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.json;
      // The whole error text is compared, so rewording a message in the reader means changing its
      // row here too.
      EXPECT_EQ(parsed.error().full(), c.error) << c.json;
    }
  }
}

// seq and epoch hold different numbers, 4 and 2, and so do text, committed and live, so a reader
// that swapped two checked fields would be caught.
TEST(PipelineEvents, ReadsEveryField) {
  auto p = pipeline::read_event(Json::parse(
      R"({"type":"partial","text":"hi there","committed":"hi","live":"Hi there","seq":4,"epoch":2,"submit":true})"));
  ASSERT_TRUE(p.ok());
  const auto& partial = std::get<pipeline::Partial>(*p);
  EXPECT_EQ(partial.live, "Hi there");
  EXPECT_EQ(partial.seq, 4u);
  EXPECT_EQ(partial.epoch, 2u);
  EXPECT_TRUE(partial.submit);
  auto f = pipeline::read_event(Json::parse(
      R"({"type":"final","text":"x\r","epoch":1,"cleanup":"applied","stages":[{"label":"Transcribed","detail":null,"text":"x"},{"label":"Cleanup","detail":"2 changes","text":"X"}]})"));
  ASSERT_TRUE(f.ok());
  const auto& fin = std::get<pipeline::Final>(*f);
  EXPECT_EQ(fin.cleanup, "applied");
  ASSERT_EQ(fin.stages->size(), 2u);
  // A null detail reads as no detail, the same as a missing one, and not as an empty string.
  EXPECT_FALSE((*fin.stages)[0].detail.has_value());
  EXPECT_EQ((*fin.stages)[1].detail, "2 changes");
}

struct Bridge : ::testing::Test {
  platform::fake::FakeApp app;
  // The free functions of the bridge are handed only the app and find the shared Pipeline through
  // it, so it must be managed before any call. GoogleTest builds a new fixture for each test, so
  // no attached channel carries over.
  void SetUp() override { app.manage(std::make_shared<pipeline::Pipeline>()); }
};

TEST_F(Bridge, WithoutAChannelEverySendFailsWithSpeechEngineIsntRunning) {
  auto sent = pipeline::send_message(app, pipeline::Message::cancel(1));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().full(), "speech engine isn't running");
  pipeline::stream_audio(app, 0, std::vector<float>(10, 0));  // only logged
}

TEST_F(Bridge, ALaterAttachReplacesTheChannel) {
  auto first = std::make_shared<platform::fake::FakeChannel>(1);
  auto second = std::make_shared<platform::fake::FakeChannel>(2);
  pipeline::attach(app, first);
  ASSERT_TRUE(pipeline::send_message(app, pipeline::Message::cancel(1)).ok());
  pipeline::attach(app, second);
  ASSERT_TRUE(pipeline::send_message(app, pipeline::Message::cancel(2)).ok());
  pipeline::stream_audio(app, 5, std::vector<float>(3, 0.5f));
  // The first channel keeps only the cancel sent before the second attach; nothing later is
  // delivered to both.
  EXPECT_EQ(first->messages().size(), 1u);
  ASSERT_EQ(second->messages().size(), 2u);
  // Messages and audio share one channel in sending order, so the frame is the second entry, held
  // as the variant's binary alternative: 4 bytes of id plus 3 samples of 4 bytes make 16.
  EXPECT_EQ(std::get<1>(second->messages()[1]).size(), 16u);
  second->close();
  // A closed channel that is still attached makes the send fail, just as having no channel does.
  EXPECT_FALSE(pipeline::send_message(app, pipeline::Message::cancel(3)).ok());
}

TEST_F(Bridge, StartCarriesSettingsRoutesAndVocabulary) {
  auto channel = std::make_shared<platform::fake::FakeChannel>();
  pipeline::attach(app, channel);
  pipeline::StartInputs in;
  in.cleanup_routes = {"refine", "fit"};
  // The spaces around the first word and the line break after the comma must both go, and the
  // comma followed by a line break must not yield an empty word between the two.
  in.custom_words = " Mivona ,\nKubernetes";
  ASSERT_TRUE(pipeline::start(app, 0, in).ok());
  EXPECT_EQ(channel->json_messages().at(0).dump(),
            R"({"type":"start","id":0,"commands":null,"cleanup":["refine","fit"],"vocabulary":["Mivona","Kubernetes"],"layers":{}})");
}

// The engine spells with the same list learning counts against: a word set off by Unicode
// spaces reaches the engine trimmed, as the custom-word list reads it.
TEST_F(Bridge, StartVocabularyIsTheCustomWordList) {
  auto channel = std::make_shared<platform::fake::FakeChannel>();
  pipeline::attach(app, channel);
  pipeline::StartInputs in;
  // No-break, ideographic and thin spaces, a next-line character and a vertical tab surround the
  // words. No comma stands between the last two, so the line break there has to part them.
  in.custom_words = "\u00a0Mivona\u3000,\u0085Kubernetes\u2009\n\vONNX";
  ASSERT_TRUE(pipeline::start(app, 0, in).ok());
  const Json vocabulary = channel->json_messages().at(0)["vocabulary"];
  EXPECT_EQ(vocabulary, Json(settings::custom_word_list(in.custom_words)));
  // The line above only proves that both sides agree; the literal list also catches a fault they
  // would share, such as a space left on a word.
  EXPECT_EQ(vocabulary, (Json{"Mivona", "Kubernetes", "ONNX"}));
}

}  // namespace
