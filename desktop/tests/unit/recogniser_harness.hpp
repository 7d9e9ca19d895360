// Shared set-up for the model and speaker-model tests: an application with a private data
// directory, the command table with the recogniser's commands, and a loopback server that
// serves a synthetic model set and two synthetic speaker models under their own digests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/commands.hpp"
#include "core/download.hpp"
#include "core/model.hpp"
#include "core/voices.hpp"
#include "../fixtures/loopback_server.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "tests/fixtures/recogniser/models.hpp"

namespace recogniser_harness {

namespace fs = std::filesystem;
using mivona::Json;
using platform::Responder;

// Reads in binary, so the string holds the file's exact bytes and its size and digest fit what the
// server sends. A file that can't be opened gives an empty string, not an error.
inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Creates the parent folders first, because an ofstream doesn't. Truncating keeps no tail of a
// longer file that was there before.
inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string digest(std::string_view bytes) {
  return download::sha256_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp puts the directory's name over the six X's in the buffer it's given, so the template
    // has to be a writable string of our own.
    std::string templ = (fs::temp_directory_path() / "mivona-test-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    // With an error_code a failed removal is passed over; the throwing overload could end the
    // process from a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Index 2 of the answer is the error text. Another alternative gives a fixed text, so a comparison
// with an expected error fails readably instead of throwing.
inline std::string error_of(const Responder::Answer& a) { return a.index() == 2 ? std::get<2>(a) : "<no error>"; }

// Polls every 5 ms on the calling thread. The steady clock keeps the limit right when the system
// time is changed.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the deadline: a condition that came true during the last sleep still
  // counts.
  return pred();
}

// The repository's remote names, as the real table has them.
inline const std::map<std::string, std::string>& remote_names() {
  // The key is the name on disk, the value the name in the repository. They differ for the encoder
  // and the decoder, so a mix-up of the two shows in those files.
  static const std::map<std::string, std::string> names = {{"encoder.onnx", "encoder-model.int8.onnx"},
                                                           {"decoder.onnx", "decoder_joint-model.int8.onnx"},
                                                           {"vocab.txt", "vocab.txt"},
                                                           {"nemo128.onnx", "nemo128.onnx"}};
  return names;
}

class Harness {
 public:
  // Builds the served model table, then the speaker catalogue. The server is already running here,
  // because members are constructed before this body and both tables need its URL.
  explicit Harness(const std::string& model_set = "base") {
    ::setenv("no_proxy", "127.0.0.1", 1);  // the loopback server is never behind a proxy
    app.set_paths({data.path, {}, {}, {}});
    model::register_commands(table);
    voices::register_commands(table);
    fs::path folder = recogniser_fixtures::set(model_set);
    source.base_url = server.url() + "/repo";
    for (const char* local : {"encoder.onnx", "decoder.onnx", "vocab.txt", "nemo128.onnx"}) {
      std::string bytes = read_file(folder / local);
      bodies[local] = bytes;
      // Size and digest come from the very bytes the route serves, so an unchanged download passes
      // its check. A test that wants a mismatch replaces the route or the entry.
      source.files.push_back({local, remote_names().at(local), bytes.size(), digest(bytes)});
      server.route(route_of(local), {bytes});
    }
    source.transfer.connect_timeout = std::chrono::seconds(5);

    // The bodies differ in length (3009 and 2012 bytes) and in content, so one speaker model
    // stored in the other's place has the wrong digest.
    voice_bodies = {{"embedding", std::string(3000, 'e') + "embedding"},
                    {"segmentation", std::string(2000, 's') + "segmentation"}};
    catalog = std::make_shared<voices::Catalog>();
    // Taken after the connect timeout is set, so the speaker downloads get the 5 s limit too.
    catalog->transfer = source.transfer;
    for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
             {"embedding", "wespeaker-resnet34/embedding.onnx"}, {"segmentation", "pyannote-segmentation-3.0/model.onnx"}}) {
      catalog->models.push_back({name, path, server.url() + "/voices/" + name + ".onnx", digest(voice_bodies[name])});
      server.route("/voices/" + name + ".onnx", {voice_bodies[name]});
    }
    // The harness keeps its own pointer to the same catalogue, so a test can still change it
    // through the member.
    app.manage(catalog);
  }

  // Background work may still use the application and the server, so it has to end before the
  // members are destroyed.
  ~Harness() { settle(); }

  std::string route_of(const std::string& local) const { return "/repo/" + remote_names().at(local); }
  fs::path model_dir() const { return data.path / "models" / "parakeet-tdt-0.6b-v3-int8"; }
  // The relative paths repeat those of the catalogue in the constructor and must change with them.
  // A name other than "embedding" gives the segmentation model's path.
  fs::path voice_file(const std::string& name) const {
    return data.path / "models" /
           (name == "embedding" ? "wespeaker-resnet34/embedding.onnx" : "pyannote-segmentation-3.0/model.onnx");
  }

  // Puts the served model files in place, as an earlier download would have.
  void place_model_files() {
    for (const auto& [local, bytes] : bodies) write_file(model_dir() / local, bytes);
  }

  // Registers the model state the way set-up does, with the served table.
  void check() { model::check(app, source); }
  // Registers the missing state directly, without the look at the disk that check() leaves to the
  // model code.
  void register_missing() { app.manage(std::make_shared<model::Model>(model::ModelStatus::missing(), source)); }
  // Needs check() or register_missing() first; settle() asks with try_state because a test may
  // have registered no model.
  model::Model& state() { return app.state<model::Model>(); }

  // Hands the command to the table on the application's main thread and returns the reply without
  // waiting, so a test can act while the command is still running.
  std::shared_ptr<platform::fake::FakeResponder> start(const std::string& command, const std::string& window,
                                                       std::variant<Json, platform::Bytes> body = Json::object()) {
    auto reply = std::make_shared<platform::fake::FakeResponder>();
    platform::Invocation inv{command, window, std::move(body), {}, reply};
    EXPECT_TRUE(app.run_on_main([&] { table.handle(app, std::move(inv)); }));
    return reply;
  }
  Responder::Answer call(const std::string& command, const std::string& window,
                         std::variant<Json, platform::Bytes> body = Json::object()) {
    auto reply = start(command, window, std::move(body));
    return wait_answer(*reply);
  }
  static Responder::Answer wait_answer(const platform::fake::FakeResponder& r) {
    // The blocking wait below is reached once the answer is there, so a lost answer fails the test
    // after 30 s instead of hanging it. The timed-out answer is an error too, which error_of
    // shows.
    if (!wait_until([&] { return r.ready(); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "no answer within 30 s";
      return Responder::Answer{std::in_place_index<2>, "<timed out>"};
    }
    return r.wait();
  }

  std::vector<Json> model_events() const {
    std::vector<Json> out;
    for (const auto& e : app.events_named("model")) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> model_states() const {
    std::vector<std::string> out;
    for (const auto& e : model_events()) out.push_back(e["state"].get<std::string>());
    return out;
  }

  // Waits until no warm-up and no speaker download runs any more.
  void settle() {
    bool idle = wait_until([&] {
      auto* m = app.try_state<model::Model>();
      // No registered model counts as idle. Both conditions must hold in the same poll.
      return (!m || m->warm_ups_running() == 0) && !voices::downloading();
    });
    if (!idle) ADD_FAILURE() << "background work still running";
  }

  // Waits for the status to reach ready or error, then for the background work to end.
  model::ModelStatus wait_settled() {
    // The result is dropped on purpose: after a timeout the status returned below is neither ready
    // nor error, and the caller's expectation shows it.
    wait_until([&] {
      auto s = state().status().state;
      return s == model::ModelStatus::State::ready || s == model::ModelStatus::State::error;
    });
    // The status is read after this, so it includes what a warm-up changed last.
    settle();
    return state().status();
  }

  // Declared first and so destroyed last: the folder is removed after the application and the
  // server are gone.
  TempDir data;
  platform::fake::FakeApp app;
  testing_http::LoopbackServer server;
  commands::Table table;
  model::Source source;
  std::map<std::string, std::string> bodies;
  std::map<std::string, std::string> voice_bodies;
  std::shared_ptr<voices::Catalog> catalog;
};

}  // namespace recogniser_harness
