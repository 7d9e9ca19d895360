/*
 * Checks how the two speaker models, embedding and segmentation, are fetched, verified and handed
 * out. Each test builds a Harness with its own local server and goes in through the command
 * get_voice_model, through voices::ensure() or straight through voices::download(). The first two
 * leave the fetching to a background task, so files and request counts are looked at after
 * settle(), and a server that holds a body back has to be released before that.
 */
#include "core/voices.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "recogniser_harness.hpp"

namespace {

using namespace recogniser_harness;

platform::Bytes bytes_of(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

Json name_arg(const std::string& name) { return Json{{"name", name}}; }

size_t requests_for(const Harness& h, const std::string& name) {
  return h.server.requests_for("/voices/" + name + ".onnx").size();
}

TEST(VoiceModel, AMissingModelStartsItsDownloadAndIsServedOnceInPlace) {
  Harness h;
  // The answer is an error at once, not a wait for the download, so the caller has to ask again
  // later.
  EXPECT_EQ(error_of(h.call("get_voice_model", "engine", name_arg("segmentation"))),
            "the segmentation model isn't downloaded yet");
  h.settle();
  EXPECT_EQ(requests_for(h, "segmentation"), 1u);
  EXPECT_EQ(requests_for(h, "embedding"), 1u) << "the task fetches every missing model";
  EXPECT_FALSE(fs::exists(h.voice_file("segmentation").string() + ".part"));

  auto answer = h.call("get_voice_model", "engine", name_arg("segmentation"));
  ASSERT_EQ(answer.index(), 1u) << error_of(answer);
  EXPECT_EQ(std::get<1>(answer), bytes_of(h.voice_bodies["segmentation"]));
  EXPECT_EQ(std::get<1>(h.call("get_voice_model", "engine", name_arg("embedding"))),
            bytes_of(h.voice_bodies["embedding"]));
}

TEST(VoiceModel, NamesAreExactAndUnknownOnesStartNothing) {
  Harness h;
  // The names miss by case, by one letter and by being empty; the last gives a message with two
  // spaces in a row.
  for (const char* name : {"Segmentation", "embeddings", ""}) {
    EXPECT_EQ(error_of(h.call("get_voice_model", "engine", name_arg(name))), fmt::format("there's no {} model", name));
  }
  EXPECT_EQ(error_of(h.call("get_voice_model", "engine", Json::object())),
            "invalid args `name` for command `get_voice_model`: command get_voice_model missing required key name");
  h.settle();
  // A refused name must not start the task, which would otherwise fetch both missing models.
  EXPECT_TRUE(h.server.requests().empty());
}

TEST(VoiceModel, AFileOnDiskThatFailsItsDigestIsNeverServed) {
  Harness h;
  // One bad file and one good one on disk show that the digest is checked for each model by
  // itself: segmentation is replaced, embedding isn't requested at all.
  write_file(h.voice_file("segmentation"), "not the model");
  write_file(h.voice_file("embedding"), h.voice_bodies["embedding"]);
  EXPECT_EQ(error_of(h.call("get_voice_model", "engine", name_arg("segmentation"))),
            "the segmentation model isn't downloaded yet");
  h.settle();
  EXPECT_EQ(read_file(h.voice_file("segmentation")), h.voice_bodies["segmentation"]);
  EXPECT_EQ(requests_for(h, "embedding"), 0u);
}

TEST(VoiceEnsure, TwoCallsInQuickSuccessionStartOneTask) {
  Harness h;
  testing_http::Route held{h.voice_bodies["embedding"]};
  // The body stops after 10 bytes until release(), which keeps the first task running while the
  // second ensure() is made.
  held.hold_after = 10;
  h.server.route("/voices/embedding.onnx", held);
  voices::ensure(h.app);
  // Waiting for the open request makes the second call meet a download already under way.
  ASSERT_TRUE(wait_until([&] { return h.server.active() == 1; }));
  EXPECT_TRUE(voices::downloading());
  voices::ensure(h.app);
  h.server.release();
  h.settle();
  EXPECT_FALSE(voices::downloading());
  EXPECT_EQ(requests_for(h, "embedding"), 1u);
  EXPECT_EQ(requests_for(h, "segmentation"), 1u);
  EXPECT_EQ(read_file(h.voice_file("embedding")), h.voice_bodies["embedding"]);
}

TEST(VoiceEnsure, ACorruptedModelIsSkippedTheOtherInstalledAndOnlyItTriedNextTime) {
  Harness h;
  h.server.route("/voices/embedding.onnx", {"tampered"});
  voices::ensure(h.app);
  h.settle();
  EXPECT_FALSE(fs::exists(h.voice_file("embedding")));
  EXPECT_FALSE(fs::exists(h.voice_file("embedding").string() + ".part")) << "nothing is written";
  EXPECT_EQ(read_file(h.voice_file("segmentation")), h.voice_bodies["segmentation"]);

  // Now the right body is served. Segmentation is already in place and stays at one request, while
  // embedding goes from one to two.
  h.server.route("/voices/embedding.onnx", {h.voice_bodies["embedding"]});
  voices::ensure(h.app);
  h.settle();
  EXPECT_EQ(requests_for(h, "segmentation"), 1u);
  EXPECT_EQ(requests_for(h, "embedding"), 2u);
  EXPECT_EQ(read_file(h.voice_file("embedding")), h.voice_bodies["embedding"]);
}

TEST(VoiceEnsure, WithBothModelsPresentNothingStarts) {
  Harness h;
  write_file(h.voice_file("embedding"), h.voice_bodies["embedding"]);
  write_file(h.voice_file("segmentation"), h.voice_bodies["segmentation"]);
  voices::ensure(h.app);
  // Asked before settle(), since a task that had started and finished would also read false
  // afterwards.
  EXPECT_FALSE(voices::downloading());
  h.settle();
  EXPECT_TRUE(h.server.requests().empty());
}

TEST(VoiceDownload, ACorruptedBodyIsRefusedAndNothingIsWritten) {
  Harness h;
  const voices::Model& row = h.catalog->models[0];
  h.server.route("/voices/embedding.onnx", {"tampered"});
  fs::path file = h.voice_file("embedding");
  auto s = voices::download(row, file, h.catalog->transfer);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "the download was corrupted");
  EXPECT_FALSE(fs::exists(file.parent_path()));

  testing_http::Route broken;
  broken.status = 500;
  h.server.route("/voices/embedding.onnx", broken);
  auto failed = voices::download(row, file, h.catalog->transfer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "the server couldn't send the file (status 500)");

  // The same row and path succeed after two refusals, so a failed attempt leaves nothing that
  // blocks the next.
  h.server.route("/voices/embedding.onnx", {h.voice_bodies["embedding"]});
  ASSERT_TRUE(voices::download(row, file, h.catalog->transfer));
  EXPECT_EQ(read_file(file), h.voice_bodies["embedding"]);
}

// A body that goes on past the model's size is stopped there, however its end is marked: the
// server holds 1 MiB past the limit and is never released, so a client that read on would wait.
TEST(VoiceDownload, ABodyLongerThanTheModelStopsAtItsSizeLimitAsCorrupted) {
  using testing_http::Framing;
  for (Framing framing : {Framing::length, Framing::chunked, Framing::until_close}) {
    SCOPED_TRACE(fmt::format("framing {}", static_cast<int>(framing)));
    Harness h;
    // A copy, so that the size can be set to the real length of the test body without changing the
    // catalogue; the limit is worked out from this size.
    voices::Model row = h.catalog->models[0];
    row.size = h.voice_bodies["embedding"].size();
    const uint64_t limit = download::size_limit(row.size);
    // The body is the model plus the limit plus 4 MiB and the server stops at the limit plus 1
    // MiB, so over 3 MiB are still unsent when a client that keeps to the limit has left.
    testing_http::Route endless{h.voice_bodies["embedding"] + std::string(limit + (4u << 20), 'x')};
    endless.framing = framing;
    endless.hold_after = limit + (1u << 20);
    endless.chunk = 16 * 1024;
    endless.pause = std::chrono::microseconds(0);
    h.server.route("/voices/embedding.onnx", endless);
    fs::path file = h.voice_file("embedding");
    auto s = voices::download(row, file, h.catalog->transfer);
    h.server.release();  // only a client that never stopped is still waiting
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "the download was corrupted");
    EXPECT_FALSE(fs::exists(file.parent_path()));
  }
}

// With a model table of one's own, each speaker model comes from the mirror the table names,
// and one the table leaves out is refused with the reason, never fetched from elsewhere (the
// harness's own addresses stand for the published ones).
TEST(VoiceModel, WithAModelTableTheSpeakerModelsComeFromItsMirrorOrAreRefused) {
  // Both models named, one named, none named. In the last case the key speaker_models is missing
  // from the table altogether, because only push_back() below creates it.
  const std::vector<std::vector<std::string>> cases = {{"embedding", "segmentation"}, {"segmentation"}, {}};
  for (const auto& named : cases) {
    SCOPED_TRACE(fmt::format("named: {}", fmt::join(named, ", ")));
    Harness h;
    Json files = Json::array();
    for (const auto& f : h.source.files) {
      files.push_back({{"local", f.local}, {"remote", f.remote}, {"size", f.size}, {"sha256", f.sha256}});
    }
    Json table = {{"base_url", h.source.base_url}, {"files", files}};
    std::map<std::string, std::string> mirrored;
    for (const auto& name : named) {
      // These bodies differ from voice_bodies, so the bytes served later show where they came
      // from; for embedding the length is 9 + 9 + 500 = 518 bytes.
      mirrored[name] = "mirrored " + name + std::string(500, 'm');
      // Held until the first answers are in: until then the model can only be on its way.
      h.server.route("/repo/speakers/" + name + ".bin", testing_http::Route{.body = mirrored[name], .hold_after = 0});
      table["speaker_models"].push_back({{"name", name},
                                         {"remote", "speakers/" + name + ".bin"},
                                         {"size", mirrored[name].size()},
                                         {"sha256", digest(mirrored[name])}});
    }
    const fs::path table_file = h.data.path / "source.json";
    // The temporary stream closes at the end of this statement, so the whole table is on disk
    // before read_source() opens it.
    std::ofstream(table_file) << table.dump();
    auto source = model::read_source(table_file);
    ASSERT_TRUE(source.ok()) << source.error().full();
    source->transfer = h.source.transfer;
    model::check(h.app, *source);

    for (const char* name : {"embedding", "segmentation"}) {
      const bool from_mirror = mirrored.count(name) > 0;
      // A named model is on its way and held, so it's reported as not downloaded yet; an unnamed
      // one is refused at once, with a reason that waiting won't change.
      EXPECT_EQ(error_of(h.call("get_voice_model", "engine", name_arg(name))),
                from_mirror ? fmt::format("the {} model isn't downloaded yet", name)
                            : fmt::format("the model table in MIVONA_MODEL_SOURCE names no {} model", name));
    }
    h.server.release();
    h.settle();
    for (const char* name : {"embedding", "segmentation"}) {
      const bool from_mirror = mirrored.count(name) > 0;
      EXPECT_EQ(requests_for(h, name), 0u) << name;
      EXPECT_EQ(h.server.requests_for(fmt::format("/repo/speakers/{}.bin", name)).size(), from_mirror ? 1u : 0u);
      auto answer = h.call("get_voice_model", "engine", name_arg(name));
      if (from_mirror) {
        ASSERT_EQ(answer.index(), 1u) << error_of(answer);
        EXPECT_EQ(std::get<1>(answer), bytes_of(mirrored[name]));
      } else {
        EXPECT_EQ(error_of(answer), fmt::format("the model table in MIVONA_MODEL_SOURCE names no {} model", name));
        EXPECT_FALSE(fs::exists(h.voice_file(name)));
      }
    }
  }
}

}  // namespace
