// Sending a recording as a note, against the loopback stand-in of the web service with the
// real audio helper and the program's clock moved by hand: the requests in order, the stages
// the pages see, what the recording keeps, and how every failure ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
#include <thread>

#include "../fixtures/fake_service.hpp"
#include "core/account.hpp"
#include "core/analytics.hpp"
#include "core/notes.hpp"
#include "base/wav.hpp"
#include "core/recording_sessions.hpp"
#include "core/recordings.hpp"
#include "fake_clock.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/fakes.hpp"
#include "stores_support.hpp"
#include "voice_note.hpp"

namespace {

namespace fs = std::filesystem;
using mivona::Json;
using namespace std::chrono_literals;
using testing_http::FakeService;

// The recording's id is also its folder name under "recordings" and the id that each stage event
// must carry.
constexpr const char* kId = "1733900000000";
// The fake service numbers the notes it creates.
constexpr const char* kFirstNote = "000000000000000000000001";

// Everything one send needs, built anew for each test or case: the service, a data folder with one
// recording, the fake platform and one hand-moved clock shared by the three state objects that
// take it. It changes environment variables of the whole process, so two of these must not live at
// the same time.
struct World {
  FakeService service;
  stores_test::TempDir data;
  stores_test::TempDir tmp;
  platform::fake::FakeApp app{platform::Paths{data.path(), fs::path(MIVONA_BINARY_DIR) / "desktop" / "resources", {}, {}}};
  platform::fake::Fakes fakes = platform::fake::install_fakes(app);
  std::shared_ptr<testing_time::FakeClock> clock = std::make_shared<testing_time::FakeClock>();
  // The app gets this same object in the constructor, so a test that changes the upload limits
  // here before calling notes::send changes what the send uses.
  std::shared_ptr<notes::Sends> sends = std::make_shared<notes::Sends>(clock);
  // An upload address that never reads or answers.
  std::optional<testing_http::SilentPeer> silent{std::in_place};
  // Taken while members are initialised, before the constructor body replaces TMPDIR. An empty
  // string means it wasn't set.
  std::string saved_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  // The analytics module logs each event it is asked to send: "analytics: event <name> <properties>".
  stores_test::LogCapture analytics_log{{"analytics"}};

  World() {
    ::setenv("MIVONA_API_URL", service.url().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // These state objects have to be registered before the first notes::send.
    app.manage(std::make_shared<account::Session>());
    app.manage(std::make_shared<recordings::Recordings>(clock));
    app.manage(std::make_shared<recording_sessions::Sessions>(clock));
    app.manage(sends);
    // Stores the token that makes the program signed in; without it notes::send is refused. EXPECT
    // is used because a googletest ASSERT can't be used in a constructor.
    EXPECT_TRUE(fakes.keyring->write(account::kKeyringService, account::kKeyringAccount, FakeService::kToken));
    put_recording();
  }
  ~World() {
    // The order matters: everything a send may be waiting on, the clock, a held answer and the
    // silent peer, is let go before the runtime is shut down. The environment is put back last,
    // when the send no longer needs it.
    clock->release();
    // The send task may still be polling or uploading; it ends once the clock is released,
    // held answers go and the silent peer's connections are reset.
    service.server().release();
    silent.reset();
    app.runtime().shutdown();
    ::unsetenv("MIVONA_API_URL");
    // An unset TMPDIR is unset again instead of being left as an empty value.
    if (saved_tmpdir.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  }

  fs::path dir() const { return data.path() / "recordings" / kId; }
  void put_recording() { voice_note_test::put_voice_note(dir(), kId); }

  // Waits until the send has ended (the bound only guards against a hang).
  // Waits until the send has ended and its last stage has reached the page: the record is
  // written before the event goes out, so either alone can be seen first.
  notes::Sending finished() {
    // Looks every 5 ms in real time, not on the fake clock; 24000 rounds make about 120 s.
    for (int i = 0; i < 24000; ++i) {
      auto all = notes::sends(app);
      if (auto it = all.find(kId); it != all.end() && !it->second.in_progress()) {
        auto sent = app.events_named("note-sending");
        if (!sent.empty() && sent.back().payload["sending"]["stage"] == notes::to_json(it->second)["stage"])
          return it->second;
      }
      std::this_thread::sleep_for(5ms);
    }
    // ADD_FAILURE marks the test as failed but doesn't leave the function, so an empty result is
    // still returned to the caller.
    ADD_FAILURE() << "the send never ended";
    return {};
  }
  // Waits until the poll sleeps on the clock for the `n`th time.
  void await_poll(int n) { ASSERT_TRUE(clock->wait_sleeps(n, 120s)) << "the send never began to poll"; }

  // Returns the stages of all sends since the World was made, not just the latest, and checks on
  // the way that each event names this recording.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("note-sending")) {
      EXPECT_EQ(e.payload["id"], kId);
      out.push_back(e.payload["sending"]["stage"].get<std::string>());
    }
    return out;
  }
  // Gives each request as "METHOD /path" in the order of the service's log, which makes a whole
  // exchange comparable as one list.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Turns log lines back into event names and properties. For "recording sent {...}" the search
  // finds " {" at 14, so the name is the first 14 characters and the JSON starts at 15. Lines with
  // another start or without an object are passed over.
  std::vector<std::pair<std::string, Json>> analytics() const {
    const std::string head = "debug analytics: event ";
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& line : analytics_log.lines()) {
      if (line.rfind(head, 0) != 0) continue;
      const std::string rest = line.substr(head.size());
      const size_t properties = rest.find(" {");  // names may hold spaces, properties are one object
      if (properties == std::string::npos) continue;
      out.emplace_back(rest.substr(0, properties), Json::parse(rest.substr(properties + 1)));
    }
    return out;
  }
  std::vector<std::string> events_sent() const {
    std::vector<std::string> out;
    for (const auto& [e, p] : analytics()) out.push_back(e);
    return out;
  }
  // Returns the first event of that name. With none it returns null, which equals no expected
  // object, so the check fails without throwing.
  Json analytics_of(const std::string& event) const {
    for (const auto& [e, p] : analytics())
      if (e == event) return p;
    return nullptr;
  }
  // TMPDIR points to a folder of this World alone, so any file in it was left behind by the send.
  bool no_export_left() const { return fs::is_empty(tmp.path()); }
  // Read from disk at each call, so it shows what was really saved and not what the program holds
  // in memory.
  Json stored() const { return Json::parse(stores_test::read_file(dir() / "recording.json")); }
};

TEST(NoteSending, ARecordingBecomesANoteThroughEveryStep) {
  World w;
  // The inputs are untidy on purpose: the request below shows the transcript trimmed and the style
  // in lower case, while the language goes out as given, spaces included.
  ASSERT_TRUE(notes::send(w.app, kId, "  hello world \n", "Meeting", " EN "));
  // Once the send sleeps before its first poll, the upload is over and the stages so far are
  // settled, so they can be compared without a race.
  w.await_poll(1);
  EXPECT_EQ(w.stages(), (std::vector<std::string>{"preparing", "uploading", "processing"}));
  // Taken before the clock moves. The record must hold this very time, so sentAt can't be the
  // later moment at which the note was done.
  const uint64_t sent_at = w.clock->wall_ms();
  w.clock->advance(3s);
  notes::Sending end = w.finished();
  ASSERT_EQ(end.stage, notes::Sending::Stage::done) << end.error;

  const std::string note = kFirstNote;
  // The note is created first because its id and upload link are needed for the rest; processing
  // starts after the upload, and the last request is the poll.
  EXPECT_EQ(w.requests(), (std::vector<std::string>{"POST /notes", "PUT /upload/" + note, "GET /notes/process/" + note,
                                                    "GET /notes/" + note}));
  const auto requests = w.service.requests();
  // Compared as raw text, so the order of the keys is checked along with the values.
  EXPECT_EQ(requests[0].body,
            R"({"meta":{"source":"desktop"},"options":{"language_input":" EN ","language_output":" EN ","style":"meeting"},)"
            R"("title":null,"transcript":"hello world"})");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + FakeService::kToken);
  // The audio goes up bare: its own type, no token, no user agent.
  EXPECT_EQ(requests[1].header("Content-Type"), std::optional<std::string>("audio/mp4"));
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("User-Agent"), std::nullopt);
  // An MP4 file starts with a four-byte box size followed by "ftyp". Together with the size this
  // shows that real encoded audio was sent.
  EXPECT_GT(requests[1].body.size(), 200u);
  EXPECT_EQ(requests[1].body.substr(4, 4), "ftyp");

  // The same record must be in recording.json and in what the page is shown, so it is built once
  // and compared with both.
  const Json record = Json{{"id", note}, {"url", "https://mivona.io/app/notes/" + note}, {"style", "meeting"}, {"sentAt", sent_at}};
  EXPECT_EQ(w.stored()["note"], record);
  EXPECT_EQ(notes::to_json(end), (Json{{"stage", "done"}, {"note", record}}));
  EXPECT_EQ(w.stages(), (std::vector<std::string>{"preparing", "uploading", "processing", "done"}));
  EXPECT_EQ(w.events_sent(), std::vector<std::string>{"recording sent"});
  EXPECT_EQ(w.analytics_of("recording sent"), (Json{{"style", "meeting"}, {"with_transcript", true}}));
  EXPECT_TRUE(w.no_export_left());
}

TEST(NoteSending, ABlankTranscriptIsSentAsNullWithoutATitle) {
  World w;
  // This text is all whitespace and trims to nothing. It must go out as null, not as an empty
  // string, and count as "with_transcript": false.
  ASSERT_TRUE(notes::send(w.app, kId, " \n\t ", "note", "auto"));
  w.await_poll(1);
  w.clock->advance(3s);
  ASSERT_EQ(w.finished().stage, notes::Sending::Stage::done);
  EXPECT_EQ(Json::parse(w.service.requests()[0].body)["transcript"], nullptr);
  EXPECT_EQ(Json::parse(w.service.requests()[0].body)["title"], nullptr);
  EXPECT_EQ(w.analytics_of("recording sent")["with_transcript"], false);
}

TEST(NoteSending, EveryFailureEndsWithItsTextNoLeftoverFileAndNoToken) {
  struct Case {
    const char* name;
    // Runs after the World is ready and before the send, so it can replace answers, limits or
    // state.
    std::function<void(World&)> arrange;
    std::string error;        // the whole text, or its start when `prefix`
    bool prefix;
    std::vector<std::string> requests;  // the service's requests, in order
    // Holds the status of a refusal by the service's own API, 403 or 500 here. It is null for the
    // other failures, including an upload answered with 500, where the status is just in the text.
    Json status;                        // the failure's analytics "status"
  };
  const std::string note = kFirstNote;
  const std::string stalled = "couldn't upload the audio: the upload stalled or took too long";
  // Each request list ends where the send has to stop. The refused upload links therefore show no
  // PUT, and a recording still running shows no request at all.
  const std::vector<Case> cases = {
      {"the service refuses the note",
       [](World& w) { w.service.reply_json("POST", "/notes", 403, {{"error", "Your plan has no notes left"}}); },
       "Your plan has no notes left", false, {"POST /notes"}, 403},
      {"no upload link",
       [](World& w) { w.service.reply_json("POST", "/notes", 200, {{"id", kFirstNote}}); },
       "Mivona didn't send an upload link", false, {"POST /notes"}, nullptr},
      {"no note id",
       [](World& w) { w.service.reply_json("POST", "/notes", 200, {{"uploadURL", "https://x.example/u"}}); },
       "Mivona didn't create the note", false, {"POST /notes"}, nullptr},
      {"the upload is answered 500",
       [](World& w) { w.service.reply("PUT", std::string("/upload/") + kFirstNote, {.status = 500}); },
       "couldn't upload the audio (500 Internal Server Error)", false, {"POST /notes", "PUT /upload/" + note}, nullptr},
      {"a file: upload link",
       [](World& w) {
         // The path is checked after each case: the audio must not have been written to a local
         // file through the link.
         w.service.reply_json("POST", "/notes", 200, {{"id", kFirstNote}, {"uploadURL", "file:///tmp/mivona-upload.m4a"}});
       },
       "couldn't upload the audio: ", true, {"POST /notes"}, nullptr},
      {"an ftp: upload link",
       [](World& w) {
         w.service.reply_json("POST", "/notes", 200, {{"id", kFirstNote}, {"uploadURL", "ftp://127.0.0.1/upload"}});
       },
       "couldn't upload the audio: ", true, {"POST /notes"}, nullptr},
      {"a plain http upload link off this computer",
       [](World& w) {
         w.service.reply_json("POST", "/notes", 200, {{"id", kFirstNote}, {"uploadURL", "http://uploads.example/x"}});
       },
       "couldn't upload the audio: ", true, {"POST /notes"}, nullptr},
      // An upload's two limits, each the only one that can end the send in time: the other
      // is set out of reach, and the peer never answers.
      {"the upload is never read",
       [](World& w) {
         // The silent peer isn't the fake service, so this PUT is missing from the request list.
         // In the next case the fake service takes the request and holds back its answer, so there
         // the PUT is listed.
         w.sends->upload_stall_after = 1s;
         w.sends->upload_base = 1h;
         w.service.reply_json("POST", "/notes", 200,
                              {{"id", kFirstNote}, {"uploadURL", w.silent->url() + "/upload/" + kFirstNote}});
       },
       stalled, false, {"POST /notes"}, nullptr},
      {"the upload is never answered",
       [](World& w) {
         w.sends->upload_stall_after = 1h;
         w.sends->upload_base = 1s;
         w.service.reply("PUT", std::string("/upload/") + kFirstNote, {.status = 200, .hold_after = 0});
       },
       stalled, false, {"POST /notes", "PUT /upload/" + note}, nullptr},
      {"processing can't start",
       [](World& w) { w.service.reply_json("GET", std::string("/notes/process/") + kFirstNote, 500, {{"error", "busy"}}); },
       "busy", false, {"POST /notes", "PUT /upload/" + note, "GET /notes/process/" + note}, 500},
      {"the recording is still being recorded",
       [](World& w) {
         // Adds a running session with the recording's id, under the mutex that guards the list.
         // The send is still accepted and fails afterwards in its task.
         recordings::RecordingInfo running;
         running.id = kId;
         auto& r = w.app.state<recording_sessions::Sessions>();
         std::lock_guard l(r.sessions_mutex);
         r.sessions.push_back({running});
       },
       "it's still being recorded", false, {}, nullptr},
  };
  // A new World for each case starts the request log and the note numbers afresh and drops the
  // answers set by the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    stores_test::LogCapture log({"notes"});
    c.arrange(w);
    // Success here means just that the send was taken up. What goes wrong later shows in the final
    // stage, not in this result.
    ASSERT_TRUE(notes::send(w.app, kId, "hello", "note", "en"));
    notes::Sending end = w.finished();
    ASSERT_EQ(end.stage, notes::Sending::Stage::failed);
    if (c.prefix) {
      // The start is fixed and some reason must follow it, but its wording is left open.
      EXPECT_EQ(end.error.substr(0, c.error.size()), c.error) << end.error;
      EXPECT_GT(end.error.size(), c.error.size());
    } else {
      EXPECT_EQ(end.error, c.error);
    }
    EXPECT_EQ(w.requests(), c.requests);
    EXPECT_EQ(w.stages().back(), "failed");
    EXPECT_EQ(w.events_sent(), std::vector<std::string>{"recording send failed"});
    // The whole object is compared, so the event may carry nothing beyond these two fields; the
    // error text stays out of it.
    EXPECT_EQ(w.analytics_of("recording send failed"), (Json{{"status", c.status}, {"style", "note"}}));
    EXPECT_TRUE(w.no_export_left());
    // None of these sends got as far as a started processing, so the recording must not point to a
    // note.
    EXPECT_FALSE(w.stored().contains("note"));
    EXPECT_FALSE(fs::exists("/tmp/mivona-upload.m4a"));
    // The log must give the same text that the page shows, and the loop below checks that the
    // token is in none of the captured lines.
    EXPECT_TRUE(log.has("warning notes: couldn't send " + std::string(kId) + ": " + end.error)) << end.error;
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(FakeService::kToken), std::string::npos) << line;
    // A failed send never blocks the next one.
    w.service.server().release();
  }
}

TEST(NoteSending, TheServicesErrorEndsTheSendAndTheRecordStays) {
  struct Case {
    const char* name;
    Json note;
    const char* error;
  };
  // In the second case the "error" under "meta" is a number, not text, so the general message has
  // to take its place.
  const Case cases[] = {
      {"with the service's text", {{"status", "error"}, {"meta", {{"error", "The audio was silent"}}}}, "The audio was silent"},
      {"without one", {{"status", "error"}, {"meta", {{"error", 3}}}}, "Mivona couldn't make the note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.service.reply_json("GET", std::string("/notes/") + kFirstNote, 200, {{"note", c.note}});
    ASSERT_TRUE(notes::send(w.app, kId, "hello", "note", "en"));
    w.await_poll(1);
    w.clock->advance(3s);
    notes::Sending end = w.finished();
    ASSERT_EQ(end.stage, notes::Sending::Stage::failed);
    EXPECT_EQ(end.error, c.error);
    // Unlike the failures above, processing had started here, so the recording keeps its link to
    // the note although the send failed.
    EXPECT_EQ(w.stored()["note"]["id"], kFirstNote);
  }
}

TEST(NoteSending, AStalledUploadNoLongerBlocksTheRecording) {
  World w;
  // The stall limit is out of reach, so the total limit of one second ends this upload.
  w.sends->upload_stall_after = 1h;
  w.sends->upload_base = 1s;
  w.service.reply("PUT", std::string("/upload/") + kFirstNote, {.status = 200, .hold_after = 0});
  ASSERT_TRUE(notes::send(w.app, kId, "hello", "note", "en"));
  ASSERT_EQ(w.finished().stage, notes::Sending::Stage::failed);

  // The next send is taken up and goes through (its note has the next id, not held).
  ASSERT_TRUE(notes::send(w.app, kId, "hello", "note", "en"));
  // Waits for sleep number 1 although this is the second send: the first failed during the upload
  // and never slept on the clock.
  w.await_poll(1);
  w.clock->advance(3s);
  ASSERT_EQ(w.finished().stage, notes::Sending::Stage::done);
  EXPECT_EQ(w.stored()["note"]["id"], "000000000000000000000002");
  EXPECT_EQ(w.stages(), (std::vector<std::string>{"preparing", "uploading", "failed", "preparing", "uploading",
                                                  "processing", "done"}));
  EXPECT_TRUE(w.no_export_left());
}

TEST(NoteSending, ANoteNotFinishedInTwentyMinutesIsReportedUnfinishedNeverSent) {
  World w;
  // Every poll gets this same answer, so nothing but the time limit can end the send.
  w.service.reply_json("GET", std::string("/notes/") + kFirstNote, 200, {{"note", {{"status", "processing"}}}});
  ASSERT_TRUE(notes::send(w.app, kId, "hello", "note", "en"));
  w.await_poll(1);
  w.clock->advance(3s);
  w.await_poll(2);
  // 1200 s are the twenty minutes, on top of the 3 s already passed. Waiting for the second sleep
  // first makes sure that the first poll has been answered before the jump.
  w.clock->advance(1200s);
  notes::Sending end = w.finished();
  // A stage of its own beside "failed": the page gets the error together with the note, which may
  // still be finished by the service. In analytics it counts as a failed send.
  ASSERT_EQ(end.stage, notes::Sending::Stage::unfinished);
  const Json shown = notes::to_json(end);
  EXPECT_EQ(shown["stage"], "unfinished");
  EXPECT_EQ(shown["error"], std::string(notes::kUnfinished));
  EXPECT_EQ(shown["note"]["id"], kFirstNote);
  EXPECT_EQ(w.events_sent(), std::vector<std::string>{"recording send failed"});
  size_t polls = 0;
  for (const auto& r : w.requests()) polls += r == std::string("GET /notes/") + kFirstNote;
  // One poll after the 3 s and one after the jump. The send asks once more before it gives up and
  // then stops asking.
  EXPECT_EQ(polls, 2u);
  EXPECT_TRUE(w.no_export_left());
}

TEST(NoteSending, OneSendPerRecordingAtATimeAndNoneWithoutASession) {
  World w;
  ASSERT_TRUE(notes::send(w.app, kId, "hello", "note", "en"));
  w.await_poll(1);
  // Counted before the second call, to show that a refused send puts out no event that would
  // disturb the page's view of the running one.
  const size_t events = w.app.events_named("note-sending").size();
  // This refusal comes back at once in the result, unlike the failures that end as a stage.
  auto again = notes::send(w.app, kId, "hello", "note", "en");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "it's already being sent");
  EXPECT_EQ(w.app.events_named("note-sending").size(), events);

  w.clock->advance(3s);
  ASSERT_EQ(w.finished().stage, notes::Sending::Stage::done);
  // After done, a new send starts over and makes a new note.
  ASSERT_TRUE(notes::send(w.app, kId, "hello", "note", "en"));
  // The clock counts sleeps over its whole life. The first send used number 1, so the new send's
  // first wait is number 2.
  w.await_poll(2);
  w.clock->advance(3s);
  ASSERT_EQ(w.finished().stage, notes::Sending::Stage::done);
  EXPECT_EQ(w.stored()["note"]["id"], "000000000000000000000002");
  EXPECT_EQ(w.stages(), (std::vector<std::string>{"preparing", "uploading", "processing", "done", "preparing", "uploading",
                                                  "processing", "done"}));

  // With the token gone the send is refused before anything is changed: the earlier "done" stays
  // on record and the page gets no event.
  ASSERT_TRUE(w.fakes.keyring->remove(account::kKeyringService, account::kKeyringAccount));
  const size_t before = w.app.events_named("note-sending").size();
  auto signed_out = notes::send(w.app, kId, "hello", "note", "en");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().full(), "Sign in to Mivona first");
  EXPECT_EQ(notes::sends(w.app).at(kId).stage, notes::Sending::Stage::done);
  EXPECT_EQ(w.app.events_named("note-sending").size(), before);
}

TEST(NoteSending, TheUploadsTimeLimitGrowsWithTheFile) {
  notes::Sends s;
  struct Case {
    size_t bytes;
    std::chrono::milliseconds total;
  };
  // The total is 60 s plus one second for each 16 KiB: nothing gives 60 s, 16 KiB gives 61 s, and
  // 600 times that gives 660 s. The stall limits stay the same for every size.
  const Case cases[] = {{0, 60s}, {16 * 1024, 61s}, {16 * 1024 * 600, 660s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto l = notes::imp::upload_limits(s, c.bytes);
    EXPECT_EQ(l.total, c.total);
    EXPECT_EQ(l.stall_bytes_per_second, 1024);
    EXPECT_EQ(l.stall_after, 30s);
  }
}

// An id from the service is put into request paths, so characters that have a meaning there must
// not keep it. A plain hex id passes unchanged.
TEST(NoteSending, ANoteIdFillsOnePathSegment) {
  EXPECT_EQ(notes::imp::path_segment("64f1c2a9e4b0a1b2c3d4e5f6"), "64f1c2a9e4b0a1b2c3d4e5f6");
  // Left as they are, "/" would start another segment, "?" a query and "#" a fragment.
  EXPECT_EQ(notes::imp::path_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  // In a path ".." means the parent segment, so the dots are encoded here as well.
  EXPECT_EQ(notes::imp::path_segment(".."), "%2E%2E");
}

}  // namespace
