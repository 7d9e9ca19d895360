/*
 * Exercises the speech model from its files on disk to its transcripts: presence and digest
 * checks, downloads, warm-up, the transcribe commands and the reading of a file table. Harness
 * tests share a pattern: they set up files, server routes or source settings, register, call a
 * command, then compare its answer with the stored status and the emitted events. The loopback
 * server records its requests, so a test can also prove that nothing was asked for. Edits to
 * h.source come before register_missing, and a successful download is followed by a warm-up that
 * the tests wait out before reading the events.
 */
#include "core/model.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "recogniser_harness.hpp"

namespace {

using namespace recogniser_harness;
using model::ModelStatus;

Json downloading(double p) { return ModelStatus::downloading(p).to_json(); }

// Lays the samples out as a command body in the machine's own byte order. The extra bytes keep the
// 0xab fill, so floats({1.0f}, 2) is six bytes: one whole sample and two that belong to none.
platform::Bytes floats(std::initializer_list<float> values, size_t extra_bytes = 0) {
  platform::Bytes b(values.size() * 4 + extra_bytes, 0xab);
  std::memcpy(b.data(), std::data(values), values.size() * 4);
  return b;
}

// Checks a whole download's events: downloading 0 twice, then per fetched file its progress
// steps and one verifying, then loading and ready from the warm-up. Returns "" when sound.
std::string check_download_events(const std::vector<Json>& events, size_t files_fetched) {
  // The size is tested first, so the two index reads can't run past the end of a short list.
  if (events.size() < 2 || events[0] != downloading(0) || events[1] != downloading(0)) {
    return "does not start with downloading 0 twice";
  }
  size_t i = 2;
  // Progress is measured over the whole download, so this highest value is carried from file to
  // file and may never fall.
  double overall = 0;
  for (size_t f = 0; f < files_fetched; ++f) {
    // Starts again at 0 for each file, so a file's first step is not held to the minimum distance
    // from the previous file's last one. After 0.4000 a new file may begin at 0.4001, but not at
    // 0.3999.
    double last_sent = 0;
    while (i < events.size() && events[i]["state"] == "downloading") {
      double p = events[i]["progress"].get<double>();
      if (p > 1.0) return fmt::format("progress {} above 1", p);
      // The 1e-12 absorbs floating-point rounding, so a step of exactly 0.002 passes although the
      // subtraction may come out a hair smaller; 0.100 to 0.101 within one file fails.
      if (p - last_sent < 0.002 - 1e-12) return fmt::format("progress step {} -> {} under 0.002", last_sent, p);
      if (p < overall) return fmt::format("progress went back from {} to {}", overall, p);
      last_sent = overall = p;
      ++i;
    }
    // A file with no progress step at all still needs its verifying event. Running out of events
    // counts as the same failure, and the bound is tested before the index is used.
    if (i >= events.size() || events[i] != ModelStatus::verifying().to_json()) {
      return fmt::format("file {} not followed by verifying (event {})", f, i);
    }
    ++i;
  }
  // Everything left over is compared as one list, so a third event after ready fails as surely as
  // a missing one.
  std::vector<Json> rest(events.begin() + static_cast<long>(i), events.end());
  if (rest != std::vector<Json>{ModelStatus::loading().to_json(), ModelStatus::ready().to_json()}) {
    return "does not end with loading, ready: " + Json(rest).dump();
  }
  return "";
}

TEST(ModelFiles, PartPathsCompletenessAndDigests) {
  EXPECT_EQ(model::part_path("/m/encoder.onnx"), fs::path("/m/encoder.onnx.part"));
  EXPECT_EQ(model::part_path("/m/vocab.txt"), fs::path("/m/vocab.txt.part"));

  TempDir dir;
  const auto& source = model::default_source();
  EXPECT_EQ(source.progress_total(), model::kProgressTotal);
  // Completeness is asked before each file is written, so it must be false with none, one and so
  // on up to all but the last of the files in place. Only after the loop may it be true.
  for (const auto& f : source.files) {
    EXPECT_FALSE(model::complete(dir.path, source)) << "complete before " << f.local;
    write_file(dir.path / f.local, "");  // existence is all that counts
  }
  EXPECT_TRUE(model::complete(dir.path, source));

  write_file(dir.path / "abc", "abc");
  // This is the published SHA-256 test vector for "abc", so the result is checked against a value
  // that doesn't come from the test's own digest helper.
  EXPECT_EQ(*model::sha256(dir.path / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Across the 1 MiB read boundary.
  std::string big(3 * (1 << 20) + 17, '\0');
  // The pattern repeats every 251 bytes, which doesn't divide 1 MiB (1048576 % 251 is 149), so
  // neighbouring 1 MiB blocks differ and one that is skipped or hashed twice changes the digest.
  // The 17 extra bytes leave a short last block.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write_file(dir.path / "big", big);
  EXPECT_EQ(*model::sha256(dir.path / "big"), digest(big));
  // A file that can't be opened gives an error that carries the system's code, not the digest of
  // empty input.
  auto missing = model::sha256(dir.path / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(ModelStatusJson, IsTaggedByState) {
  const std::vector<std::pair<ModelStatus, std::string>> cases = {
      {ModelStatus::missing(), R"({"state":"missing"})"},
      {ModelStatus::downloading(0.25), R"({"state":"downloading","progress":0.25})"},
      {ModelStatus::downloading(0), R"({"state":"downloading","progress":0.0})"},
      {ModelStatus::verifying(), R"({"state":"verifying"})"},
      {ModelStatus::loading(), R"({"state":"loading"})"},
      {ModelStatus::ready(), R"({"state":"ready"})"},
      {ModelStatus::error("Download failed: x"), R"({"state":"error","message":"Download failed: x"})"},
  };
  // The dumped text is compared, not the parsed values, which also fixes the order of the fields
  // and the form of the number: a progress of 0 has to be written as 0.0.
  for (const auto& [status, json] : cases) EXPECT_EQ(status.to_json().dump(), json);
}

TEST(ModelCheck, CompleteFilesWarmUpAndIncompleteOnesStayMissing) {
  {
    Harness h;
    // Asking for the status must work before the model has been registered with the app, and then
    // says missing.
    EXPECT_EQ(model::status_json(h.app), ModelStatus::missing().to_json()) << "before set-up";
    h.check();
    EXPECT_EQ(h.state().status(), ModelStatus::missing());
    h.settle();
    EXPECT_TRUE(h.model_events().empty()) << "the initial status is stored without an event";
  }
  {
    Harness h;
    h.place_model_files();
    h.check();
    EXPECT_EQ(h.wait_settled(), ModelStatus::ready());
    // The list is exact, so neither a missing nor a downloading state may come before loading when
    // the files are already there.
    EXPECT_EQ(h.model_states(), (std::vector<std::string>{"loading", "ready"}));
    // After a successful warm-up the speaker models are fetched.
    EXPECT_EQ(read_file(h.voice_file("embedding")), h.voice_bodies["embedding"]);
    EXPECT_EQ(read_file(h.voice_file("segmentation")), h.voice_bodies["segmentation"]);
  }
}

TEST(ModelDownload, FreshDownloadVerifiesEveryFileInOrderAndWarmsUp) {
  Harness h;
  h.register_missing();
  auto answer = h.call("download_model", "main");
  // Index 0 of an answer holds the JSON of a success, while error text sits at index 2. The
  // assertion stops the test here on an error, since the std::get<0> that follows would throw.
  ASSERT_EQ(answer.index(), 0u) << error_of(answer);
  EXPECT_EQ(std::get<0>(answer), Json(nullptr));
  EXPECT_EQ(h.wait_settled(), ModelStatus::ready());

  EXPECT_EQ(check_download_events(h.model_events(), 4), "") << Json(h.model_events()).dump();
  std::vector<std::string> order;
  for (const auto& r : h.server.requests()) {
    // rfind with position 0 is a starts-with test. It leaves out requests outside /repo/, so only
    // the model files' own order is compared.
    if (r.path.rfind("/repo/", 0) == 0) order.push_back(r.path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{h.route_of("encoder.onnx"), h.route_of("decoder.onnx"),
                                              h.route_of("vocab.txt"), h.route_of("nemo128.onnx")}));
  for (const auto& [local, bytes] : h.bodies) {
    EXPECT_EQ(read_file(h.model_dir() / local), bytes) << local;
    // The final file and its partial file must not exist side by side: once a file is in place,
    // its .part path is gone.
    EXPECT_FALSE(fs::exists(model::part_path(h.model_dir() / local))) << local;
  }
  EXPECT_TRUE(fs::exists(h.voice_file("segmentation")));
}

TEST(ModelDownload, ResumesAPartialFileAndCountsItsBytesInTheFirstProgress) {
  Harness h;
  h.register_missing();
  const std::string& enc = h.bodies["encoder.onnx"];
  // The first 200 bytes are genuine, so appending the rest gives the right digest.
  write_file(model::part_path(h.model_dir() / "encoder.onnx"), enc.substr(0, 200));
  auto answer = h.call("download_model", "main");
  ASSERT_EQ(answer.index(), 0u) << error_of(answer);
  h.wait_settled();

  auto reqs = h.server.requests_for(h.route_of("encoder.onnx"));
  ASSERT_EQ(reqs.size(), 1u);
  // One request, starting at byte 200, shows that the transfer went on from the partial file and
  // wasn't first tried from the beginning.
  EXPECT_EQ(reqs[0].range_from, 200u);
  EXPECT_FALSE(h.server.requests_for(h.route_of("decoder.onnx"))[0].range_from) << "no range without a partial file";
  auto events = h.model_events();
  ASSERT_GE(events.size(), 3u);
  // Events 0 and 1 are the two zeros, so event 2 is the first real progress. It has to exceed 200
  // / total because it counts the 200 bytes already on disk as well as newly received ones.
  EXPECT_GT(events[2]["progress"].get<double>(), 200.0 / static_cast<double>(h.source.progress_total()));
  EXPECT_EQ(read_file(h.model_dir() / "encoder.onnx"), enc);
}

TEST(ModelDownload, RedirectsAreFollowedWithTheRangeAndTheirBodiesAreNotKept) {
  Harness h;
  h.register_missing();
  const std::string& enc = h.bodies["encoder.onnx"];
  testing_http::Route moved;
  moved.redirect = "/cdn/encoder";
  h.server.route(h.route_of("encoder.onnx"), moved);
  h.server.route("/cdn/encoder", {enc});
  // With 120 bytes on disk, both the first request and the one to the redirect's target have to
  // ask from byte 120. If the second lost the range, the transfer would no longer be a resumed
  // one.
  write_file(model::part_path(h.model_dir() / "encoder.onnx"), enc.substr(0, 120));
  auto answer = h.call("download_model", "main");
  ASSERT_EQ(answer.index(), 0u) << error_of(answer);
  h.wait_settled();
  EXPECT_EQ(h.server.requests_for(h.route_of("encoder.onnx"))[0].range_from, 120u);
  EXPECT_EQ(h.server.requests_for("/cdn/encoder")[0].range_from, 120u);
  EXPECT_EQ(read_file(h.model_dir() / "encoder.onnx"), enc);
}

TEST(ModelDownload, AServerIgnoringTheRangeMakesThePartialFileStartOver) {
  Harness h;
  h.register_missing();
  testing_http::Route whole{h.bodies["encoder.onnx"]};
  // The server answers the ranged request with the whole body, so appending it to what is on disk
  // would leave 150 bytes too many at the front.
  whole.honour_range = false;
  h.server.route(h.route_of("encoder.onnx"), whole);
  // The filler differs from the real file on purpose: if any of these 150 bytes survived, the
  // final comparison would show it.
  write_file(model::part_path(h.model_dir() / "encoder.onnx"), std::string(150, 'x'));
  auto answer = h.call("download_model", "main");
  ASSERT_EQ(answer.index(), 0u) << error_of(answer);
  h.wait_settled();
  EXPECT_EQ(h.server.requests_for(h.route_of("encoder.onnx"))[0].range_from, 150u);
  EXPECT_EQ(read_file(h.model_dir() / "encoder.onnx"), h.bodies["encoder.onnx"]);
}

TEST(ModelDownload, ACorruptedFileIsDeletedNamedAndTheFilesBeforeItStay) {
  Harness h;
  h.register_missing();
  std::string wrong = h.bodies["decoder.onnx"];
  // Flipping a single bit keeps the length the same, so only the digest can tell this body from
  // the right one.
  wrong[wrong.size() / 2] ^= 1;
  h.server.route(h.route_of("decoder.onnx"), {wrong});
  auto answer = h.call("download_model", "main");
  EXPECT_EQ(error_of(answer), "decoder.onnx is corrupted, please try again");
  h.settle();
  // The command answers with the bare reason, while the stored status puts "Download failed: "
  // before it. The two texts have to be changed together.
  EXPECT_EQ(h.state().status(), ModelStatus::error("Download failed: decoder.onnx is corrupted, please try again"));
  EXPECT_EQ(read_file(h.model_dir() / "encoder.onnx"), h.bodies["encoder.onnx"]);
  EXPECT_FALSE(fs::exists(h.model_dir() / "decoder.onnx"));
  EXPECT_FALSE(fs::exists(model::part_path(h.model_dir() / "decoder.onnx")));
  EXPECT_TRUE(h.server.requests_for(h.route_of("vocab.txt")).empty()) << "the loop ends at the failure";
}

// A body that goes on past the file's size: however its end is marked, and in a resumed
// transfer too, the download stops at the size limit and fails as corrupted with no partial
// file left. The server holds 1 MiB past the limit and is never released: a client that read
// on would wait there and never answer.
TEST(ModelDownload, ABodyLongerThanTheFileStopsAtItsSizeLimitAndFailsAsCorrupted) {
  using testing_http::Framing;
  struct Case {
    Framing framing;
    size_t resumed_from;  // 0: a fresh transfer
  };
  const Case cases[] = {{Framing::length, 0}, {Framing::chunked, 0}, {Framing::until_close, 0}, {Framing::length, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("framing {}, resumed from {}", static_cast<int>(c.framing), c.resumed_from));
    Harness h;
    h.register_missing();
    const std::string& enc = h.bodies["encoder.onnx"];
    const uint64_t limit = download::size_limit(enc.size());
    // The body is longer than the point where the server pauses: it runs more than 4 MiB past the
    // limit and the pause comes at 1 MiB past it. So there is always more to send when the server
    // stops, and the end of the body can't be what ends the transfer.
    testing_http::Route endless{enc + std::string(limit + (4u << 20), 'x')};
    endless.framing = c.framing;
    endless.hold_after = limit + (1u << 20);
    endless.chunk = 16 * 1024;
    // Without a pause between chunks the large body arrives quickly, so the test's time isn't
    // spent on pacing.
    endless.pause = std::chrono::microseconds(0);
    h.server.route(h.route_of("encoder.onnx"), endless);
    const fs::path part = model::part_path(h.model_dir() / "encoder.onnx");
    if (c.resumed_from) write_file(part, enc.substr(0, c.resumed_from));

    const std::string corrupted = "encoder.onnx is corrupted, please try again";
    EXPECT_EQ(error_of(h.call("download_model", "main")), corrupted);
    h.server.release();  // only a client that never stopped is still waiting
    EXPECT_EQ(h.state().status(), ModelStatus::error("Download failed: " + corrupted));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(h.model_dir() / "encoder.onnx"));
    // The progress counts the bytes written: never past the limit.
    double highest = 0;
    for (const auto& e : h.model_events()) {
      if (e["state"] == "downloading") highest = std::max(highest, e["progress"].get<double>());
    }
    // Progress is bytes divided by the total, so multiplying gives the bytes back. The half byte
    // allows for rounding in that round trip and is too small to hide one byte over the limit.
    EXPECT_LE(highest * static_cast<double>(h.source.progress_total()), static_cast<double>(limit) + 0.5);
    EXPECT_TRUE(h.server.requests_for(h.route_of("decoder.onnx")).empty());
  }
}

TEST(ModelDownload, CancelEndsATransferThatReceivesNothingAndTheNextDownloadResumes) {
  Harness h;
  h.register_missing();
  testing_http::Route held{h.bodies["encoder.onnx"]};
  // The server sends 100 bytes and then goes silent with the connection open, which keeps the
  // first download running for as long as the test needs.
  held.hold_after = 100;
  h.server.route(h.route_of("encoder.onnx"), held);

  auto first = h.start("download_model", "main");
  // Waits for a progress above 0, since the two opening events say 0 before any byte has arrived.
  // From here on the transfer is known to be under way.
  ASSERT_TRUE(wait_until([&] {
    auto ev = h.model_events();
    return !ev.empty() && ev.back()["state"] == "downloading" && ev.back()["progress"].get<double>() > 0;
  }));
  // A second call while the first runs starts nothing and answers at once.
  auto second = h.call("download_model", "main");
  EXPECT_EQ(second.index(), 0u) << error_of(second);
  EXPECT_FALSE(first->ready());
  // Still one request: the second call neither opened a transfer of its own nor disturbed the
  // first, whose answer is pending.
  EXPECT_EQ(h.server.requests_for(h.route_of("encoder.onnx")).size(), 1u);

  // The server sends nothing more: the cancel must not wait for a chunk.
  EXPECT_EQ(h.call("cancel_download", "main").index(), 0u);
  // A cancel is an error to the caller that was waiting, but the status goes back to missing and
  // not to an error state.
  EXPECT_EQ(error_of(Harness::wait_answer(*first)), "cancelled");
  EXPECT_EQ(h.state().status(), ModelStatus::missing());
  EXPECT_EQ(h.model_events().back(), ModelStatus::missing().to_json());
  // The 100 bytes received stay on disk after a cancel; the resume further down depends on them.
  EXPECT_EQ(read_file(model::part_path(h.model_dir() / "encoder.onnx")), h.bodies["encoder.onnx"].substr(0, 100));

  // The retry runs with the usual stall window: a one-second window would also fail a healthy
  // transfer whose server thread a busy machine leaves unscheduled for that long.
  h.source.transfer.stall_after = std::chrono::seconds(60);
  // Registers again so that the changed stall window is in h.source beforehand, the same order the
  // other tests that edit h.source keep.
  h.register_missing();
  h.server.route(h.route_of("encoder.onnx"), {h.bodies["encoder.onnx"]});
  h.server.release();
  auto again = h.call("download_model", "main");
  ASSERT_EQ(again.index(), 0u) << error_of(again);
  EXPECT_EQ(h.wait_settled(), ModelStatus::ready());
  auto reqs = h.server.requests_for(h.route_of("encoder.onnx"));
  // Two requests in all: the cancelled one and the retry, which starts at byte 100 where the first
  // left off.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].range_from, 100u);
  EXPECT_EQ(read_file(h.model_dir() / "encoder.onnx"), h.bodies["encoder.onnx"]);
}

TEST(ModelDownload, ACompletePartialFileRefusedWith416IsVerifiedInsteadOfFailing) {
  Harness h;
  h.register_missing();
  const std::string& enc = h.bodies["encoder.onnx"];
  // A partial file of full length makes the download ask for a range that begins just past the
  // last byte. No such range exists, which HTTP reports as 416, so that status can mean the file
  // is already whole and only needs its digest checked.
  const fs::path part = model::part_path(h.model_dir() / "encoder.onnx");

  // A complete partial file with the wrong bytes: the digest catches it and it goes.
  write_file(part, std::string(enc.size(), 'z'));
  EXPECT_EQ(error_of(h.call("download_model", "main")), "encoder.onnx is corrupted, please try again");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(h.model_dir() / "encoder.onnx"));

  // A complete partial file with the right bytes is put in place without a transfer.
  write_file(part, enc);
  auto answer = h.call("download_model", "main");
  ASSERT_EQ(answer.index(), 0u) << error_of(answer);
  EXPECT_EQ(h.wait_settled(), ModelStatus::ready());
  auto reqs = h.server.requests_for(h.route_of("encoder.onnx"));
  // Both calls sent a request from enc.size(), so a full-length partial file is still asked about.
  // In the first call the corrupted file ended the download, with no second attempt in the same
  // call.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].range_from, enc.size());
  EXPECT_EQ(reqs[1].range_from, enc.size());
  EXPECT_EQ(read_file(h.model_dir() / "encoder.onnx"), enc);
}

TEST(ModelDownload, AStalledTransferFailsWithAClearErrorAndARetryWorks) {
  Harness h;
  h.source.transfer.stall_bytes_per_second = 100;
  h.source.transfer.stall_after = std::chrono::seconds(1);
  h.register_missing();
  testing_http::Route held{h.bodies["encoder.onnx"]};
  // Fifty bytes and then silence is below the 100 bytes per second set above, so the one-second
  // window runs out.
  held.hold_after = 50;
  h.server.route(h.route_of("encoder.onnx"), held);

  // The rate and the time in this message come from the two settings above, including the singular
  // "1 second"; changing either setting changes the expected text.
  const std::string stalled = "the download stalled: less than 100 bytes per second for 1 second";
  EXPECT_EQ(error_of(h.call("download_model", "main")), stalled);
  EXPECT_EQ(h.state().status(), ModelStatus::error("Download failed: " + stalled));

  h.server.route(h.route_of("encoder.onnx"), {h.bodies["encoder.onnx"]});
  h.server.release();
  auto again = h.call("download_model", "main");
  ASSERT_EQ(again.index(), 0u) << error_of(again);
  EXPECT_EQ(h.wait_settled(), ModelStatus::ready());
  // Unlike a corrupted file, a stalled one keeps its partial file, so the retry asks from byte 50.
  EXPECT_EQ(h.server.requests_for(h.route_of("encoder.onnx")).back().range_from, 50u);
}

TEST(ModelDownload, HttpErrorsFailTheDownloadWithTheStatus) {
  Harness h;
  h.register_missing();
  testing_http::Route gone;
  gone.status = 404;
  // The vocabulary is third in the download order, so the encoder and decoder are already in place
  // when the 404 arrives. They stay, and a later download needn't fetch them again.
  h.server.route(h.route_of("vocab.txt"), gone);
  const std::string expected = "the server couldn't send the file (status 404)";
  EXPECT_EQ(error_of(h.call("download_model", "main")), expected);
  EXPECT_EQ(h.state().status(), ModelStatus::error("Download failed: " + expected));
  EXPECT_FALSE(fs::exists(model::part_path(h.model_dir() / "vocab.txt"))) << "an error body is never written";
  EXPECT_TRUE(fs::exists(h.model_dir() / "decoder.onnx"));
}

TEST(ModelDownload, AServerThatDoesNotAnswerIsSaidInPlainWords) {
  Harness h;
  {
    testing_http::LoopbackServer gone;  // a port that was open a moment ago and is closed now
    // The address is built into a string of its own here, so it outlives the server, whose
    // destructor runs at the closing brace.
    h.source.base_url = gone.url() + "/repo";
  }
  h.register_missing();
  EXPECT_EQ(error_of(h.call("download_model", "main")), "the server didn't answer");
  // No address and no transfer library's text on screen: those are in the log.
  EXPECT_EQ(h.state().status(), ModelStatus::error("Download failed: the server didn't answer"));
}

TEST(ModelDownload, WithEveryFileInPlaceNothingIsRequested) {
  Harness h;
  h.register_missing();
  ASSERT_EQ(h.call("download_model", "main").index(), 0u);
  h.wait_settled();
  h.app.clear_events();
  // Counted after the first download has settled, so its speaker model requests are included and
  // any increase comes from the second call.
  const size_t requests = h.server.requests().size();

  ASSERT_EQ(h.call("download_model", "main").index(), 0u);
  // Four states make up the expected run: downloading twice, loading and ready. The result isn't
  // checked here because a wait that runs out makes the event comparison below fail.
  wait_until([&] { return h.model_states().size() >= 4; });
  h.settle();
  EXPECT_EQ(h.server.requests().size(), requests);
  EXPECT_EQ(h.model_events(), (std::vector<Json>{downloading(0), downloading(0), ModelStatus::loading().to_json(),
                                                 ModelStatus::ready().to_json()}));
}

TEST(ModelDownload, ProgressNeverExceedsOneWhenFilesAreLargerThanTheTable) {
  Harness h;
  // The table now claims 10 bytes a file while the encoder alone has more than 200, so the
  // received bytes overrun the total. The digests are unchanged, so the files are still accepted.
  for (auto& f : h.source.files) f.size = 10;
  h.register_missing();
  ASSERT_EQ(h.call("download_model", "main").index(), 0u);
  h.wait_settled();
  double highest = 0;
  for (const auto& e : h.model_events()) {
    if (e["state"] == "downloading") highest = std::max(highest, e["progress"].get<double>());
  }
  // Equality checks both sides: progress is capped at 1 and does reach it.
  EXPECT_EQ(highest, 1.0);
}

TEST(ModelWarmUp, AFailingWarmUpReportsTheErrorAndFetchesNoSpeakerModels) {
  Harness h("no-blank");
  h.place_model_files();
  h.check();
  EXPECT_EQ(h.wait_settled(), ModelStatus::error("Couldn't load the speech model: vocabulary has no <blk> token"));
  EXPECT_EQ(h.model_states(), (std::vector<std::string>{"loading", "error"}));
  // The speaker models are fetched after a successful warm-up only, so a failing one leaves the
  // server without a single request.
  EXPECT_TRUE(h.server.requests().empty());
  EXPECT_TRUE(fs::exists(h.model_dir() / "vocab.txt")) << "a file that matches its digest stays";
}

TEST(TranscribeCommand, CommandTakesRawLittleEndianFloatsOnly) {
  Harness h;
  h.place_model_files();
  h.check();
  ASSERT_EQ(h.wait_settled(), ModelStatus::ready());
  struct Case {
    const char* name;
    std::variant<Json, platform::Bytes> body;
    Responder::Answer expected;
  };
  // The expected texts come from the fixture model, where one sample of 1.0 gives "hel" and the
  // pair 1.0, 2.0 gives "hello". A trailing part of a sample is dropped, not refused: six bytes
  // are 6 / 4 = 1 sample, and three bytes are none, with an empty text as a success.
  const std::vector<Case> cases = {
      {"6 bytes are one sample", floats({1.0f}, 2), Json("hel")},
      {"3 bytes are no samples", platform::Bytes{1, 2, 3}, Json("")},
      {"an empty body is no samples", platform::Bytes{}, Json("")},
      {"whole samples", floats({1.0f, 2.0f}), Json("hello")},
      {"JSON arguments are refused", Json{{"samples", Json::array({1.0})}},
       Responder::Answer{std::in_place_index<2>, "expected raw audio"}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call("transcribe", "engine", c.body), c.expected) << c.name;

  // Two calls in flight both get their own answer.
  auto a = h.start("transcribe", "engine", floats({1.0f, 2.0f}));
  auto b = h.start("transcribe", "engine", floats({3.0f}));
  // The two inputs have different texts, so answers handed to the wrong caller would show.
  EXPECT_EQ(Harness::wait_answer(*a), Responder::Answer(Json("hello")));
  EXPECT_EQ(Harness::wait_answer(*b), Responder::Answer(Json("world")));
}

// An interim piece: key and offset, then the samples.
platform::Bytes piece(uint32_t key, uint32_t offset, std::initializer_list<float> values) {
  // The header is eight bytes, the key in the first four and the offset in the next four. The
  // offset counts samples, not bytes: piece(7, 1, {2.0f}) is 12 bytes long and continues an
  // utterance that holds one sample.
  platform::Bytes b(8, 0);
  std::memcpy(b.data(), &key, 4);
  std::memcpy(b.data() + 4, &offset, 4);
  platform::Bytes f = floats(values);
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

TEST(TranscribeCommand, AnInterimUtteranceGrowsInPiecesUnderItsKey) {
  Harness h;
  h.place_model_files();
  h.check();
  ASSERT_EQ(h.wait_settled(), ModelStatus::ready());
  const auto text = [](const char* t) { return Responder::Answer(Json(t)); };
  const auto gone = Responder::Answer{std::in_place_index<2>, "the utterance's earlier audio is gone"};
  // Each answer is the whole utterance's text, as `transcribe` gives it.
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(7, 0, {1.0f})), h.call("transcribe", "engine", floats({1.0f})));
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(9, 0, {3.0f})), text("world")) << "another key beside it";
  // Key 7 holds one sample, so offset 1 follows on exactly, and the answer covers both samples
  // together. The piece for key 9 in between must not have touched it.
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(7, 1, {2.0f})), text("hello"));
  // The same piece again is refused because the utterance now holds two samples and the next
  // offset would be 2. A repeated piece therefore can't add its audio twice.
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(7, 1, {2.0f})), gone) << "a piece that doesn't follow on";
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(8, 4, {2.0f})), gone) << "a key never started";
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(7, 0, {1.0f, 2.0f})), text("hello")) << "offset 0 starts afresh";
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(7, 0, {})), text("")) << "an empty start forgets";
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(7, 2, {2.0f})), gone);
  // Seven bytes are one short of the header, so there is no complete offset to read.
  EXPECT_EQ(error_of(h.call("transcribe_interim", "engine", platform::Bytes(7, 0))), "expected a key, an offset and raw audio");

  // Only the utterances grown last are kept, and none longer than the limit.
  for (uint32_t key = 100; key < 100 + model::Model::kGrowingUtterances + 1; ++key)
    EXPECT_EQ(h.call("transcribe_interim", "engine", piece(key, 0, {1.0f})).index(), 0u);
  // The loop started one utterance more than are kept, so key 100, the first of them, had to make
  // room.
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(100, 1, {2.0f})), gone) << "the least recently grown went";
  // Key 101 is now the oldest one kept. That it can still grow shows that the refused piece for
  // key 100 took no place of its own.
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(101, 1, {2.0f})), text("hello"));
  platform::Bytes long_piece = piece(101, 2, {});
  // Key 101 holds two samples and this piece brings kGrowingSamples - 1 more, which makes the
  // limit plus one: the smallest excess there can be.
  long_piece.resize(8 + 4 * (model::Model::kGrowingSamples - 1), 0);
  EXPECT_EQ(error_of(h.call("transcribe_interim", "engine", long_piece)), "the utterance is too long");
  // Offset 2 would have followed on from the two samples held before, so this refusal shows that
  // going over the limit dropped the whole utterance and not just the last piece.
  EXPECT_EQ(h.call("transcribe_interim", "engine", piece(101, 2, {})), gone) << "and is forgotten";
}

TEST(TranscribeCommand, AFailedLoadIsTriedAgainByTheNextCall) {
  Harness h;
  h.register_missing();
  auto first = h.call("transcribe", "engine", floats({1.0f}));
  // Nothing has loaded the model yet, so the transcribe call does it itself and reports the first
  // file it can't read.
  EXPECT_EQ(error_of(first), "couldn't read " + (h.model_dir() / "encoder.onnx").string() + ": No such file or directory");
  // The files appear without a new registration, so the next call succeeds only if the earlier
  // failure wasn't remembered.
  h.place_model_files();
  EXPECT_EQ(h.call("transcribe", "engine", floats({1.0f, 2.0f})), Responder::Answer(Json("hello")));
}

TEST(TranscribeCommand, AModelFileThatFailsItsDigestIsNeverLoaded) {
  Harness h;
  h.place_model_files();
  // Another valid model in place of the encoder: it would load and decode, but it is not the
  // file the table names.
  write_file(h.model_dir() / "encoder.onnx", read_file(recogniser_fixtures::set("long-length") / "encoder.onnx"));
  h.register_missing();
  EXPECT_EQ(error_of(h.call("transcribe", "engine", floats({1.0f}))), "encoder.onnx is corrupted, please try again");
  // The mismatching file is deleted, which is what makes the next download fetch it while the
  // three good files are left alone.
  EXPECT_FALSE(fs::exists(h.model_dir() / "encoder.onnx"));

  // The next download fetches only that file.
  ASSERT_EQ(h.call("download_model", "main").index(), 0u);
  EXPECT_EQ(h.wait_settled(), ModelStatus::ready());
  size_t model_requests = 0;
  // The comparison adds 1 for a path under /repo/ and 0 for others, so speaker model requests
  // aren't counted.
  for (const auto& r : h.server.requests()) model_requests += r.path.rfind("/repo/", 0) == 0;
  EXPECT_EQ(model_requests, 1u);
  EXPECT_EQ(h.call("transcribe", "engine", floats({1.0f, 2.0f})), Responder::Answer(Json("hello")));
}

TEST(TranscribeCommand, AFileChangedAfterItsCheckIsCheckedAgainBeforeADownloadSkipsIt) {
  Harness h;
  h.register_missing();
  ASSERT_EQ(h.call("download_model", "main").index(), 0u);
  h.wait_settled();
  // Same size, different bytes, later modification time.
  std::string vocab = h.bodies["vocab.txt"];
  vocab[0] = 'X';
  const auto checked_at = std::filesystem::last_write_time(h.model_dir() / "vocab.txt");
  write_file(h.model_dir() / "vocab.txt", vocab);
  // The time is set by hand because a rewrite straight after the check could fall within the file
  // system's time resolution. With the size unchanged, an equal time would leave neither of the
  // two to show the change.
  std::filesystem::last_write_time(h.model_dir() / "vocab.txt", checked_at + std::chrono::seconds(1));
  h.app.clear_events();

  ASSERT_EQ(h.call("download_model", "main").index(), 0u);
  h.wait_settled();
  EXPECT_EQ(read_file(h.model_dir() / "vocab.txt"), h.bodies["vocab.txt"]);
  // One request from the first download and one from the second: the changed file was found out
  // and fetched again, and the command still succeeded.
  EXPECT_EQ(h.server.requests_for(h.route_of("vocab.txt")).size(), 2u);
}

// A file table of one's own: read whole, or refused with the reason, never half taken.
TEST(ModelSource, TableFromAFileIsReadWholeOrRefusedWithTheReason) {
  TempDir dir;
  const std::string digest(64, 'a');
  // Builds a table with all four rows, in which only the encoder's name and digest vary, so a case
  // can spoil one row and leave the rest valid.
  auto files = [&](const std::string& encoder_local, const std::string& encoder_digest) {
    std::string out = "[";
    const std::pair<std::string, std::string> rows[] = {{encoder_local, encoder_digest},
                                                       {"decoder.onnx", digest},
                                                       {"vocab.txt", digest},
                                                       {"nemo128.onnx", digest}};
    for (const auto& [local, sha] : rows) {
      if (out.size() > 1) out += ",";
      out += R"({"local": ")" + local + R"(", "remote": "r-)" + local + R"(", "size": 10, "sha256": ")" + sha + R"("})";
    }
    return out + "]";
  };
  // Builds one speaker model row with a well-formed digest unless the case passes another.
  auto speaker = [&](const std::string& name, const std::string& sha = std::string(64, 'b')) {
    return R"({"name": ")" + name + R"(", "remote": "s/)" + name + R"(", "size": 7, "sha256": ")" + sha + R"("})";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Each error is a piece of the full message, not the whole. Some rows have more than one fault,
  // and there the text also fixes which is reported: with no base_url and no files, it is the
  // base_url.
  const std::vector<Case> cases = {
      {R"({"base_url": "http://127.0.0.1:8/m", "files": )" + files("encoder.onnx", digest) + "}", ""},
      {R"({"base_url": "file:///etc", "files": )" + files("encoder.onnx", digest) + "}", "http or https"},
      {R"({"base_url": "http://x", "files": )" + files("../../evil", digest) + "}", "not one of the model's files"},
      {R"({"base_url": "http://x", "files": )" + files("encoder.onnx", "ABC") + "}", "64 lowercase"},
      {R"({"base_url": "http://x", "files": []})", "the table has no encoder.onnx"},
      {R"({"files": []})", "base_url"},
      {R"({"base_url": "http://x", "base_url": "http://y", "files": []})", "duplicate field"},
      {"not json", "couldn't read the model source"},
      {R"({"base_url": "http://x", "files": )" + files("encoder.onnx", digest) + R"(, "speaker_models": [)" +
           speaker("voices") + "]}",
       "\"voices\" is not one of the speaker models"},
      {R"({"base_url": "http://x", "files": )" + files("encoder.onnx", digest) + R"(, "speaker_models": [)" +
           speaker("embedding") + "," + speaker("embedding") + "]}",
       "the table names the embedding model twice"},
      {R"({"base_url": "http://x", "files": )" + files("encoder.onnx", digest) + R"(, "speaker_models": [)" +
           speaker("embedding", "abc") + "]}",
       "the digest of embedding is not 64 lowercase"},
      {R"({"base_url": "http://x", "files": )" + files("encoder.onnx", digest) +
           R"(, "speaker_models": [{"name": "embedding", "size": 1, "sha256": ")" + digest + R"("}]})",
       "remote"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path / "source.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // read_source opens the file. Truncating removes what the previous case left.
    std::ofstream(file, std::ios::trunc) << c.text;
    auto source = model::read_source(file);
    if (c.error.empty()) {
      ASSERT_TRUE(source.ok()) << c.text << ": " << source.error().full();
      EXPECT_EQ(source->base_url, "http://127.0.0.1:8/m");
      ASSERT_EQ(source->files.size(), 4u);
      EXPECT_EQ(source->files[0].remote, "r-encoder.onnx");
      EXPECT_EQ(source->files[0].sha256, digest);
      // A table that names no speaker model still has a row for each, without an address.
      ASSERT_TRUE(source->speaker_models);
      ASSERT_EQ(source->speaker_models->size(), 2u);
      for (const auto& m : *source->speaker_models) EXPECT_EQ(m.url, "") << m.name;
    } else {
      ASSERT_FALSE(source.ok()) << c.text;
      // The reason is searched for in the full error text, so the words around it may change
      // without breaking the case.
      EXPECT_NE(source.error().full().find(c.error), std::string::npos) << source.error().full();
    }
  }
  EXPECT_FALSE(model::read_source(dir.path / "missing.json").ok());
}

}  // namespace
