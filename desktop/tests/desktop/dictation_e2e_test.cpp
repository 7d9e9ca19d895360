// Not run yet (DISABLED_): the program starts and attaches its engine here, but the wait for
// the model to be ready does not pass yet; see the log the failure prints.
// One dictation through the whole program under X with a sound server: the real mivona-desktop
// (its own data directory: onboarding done, a small recogniser model set that reads every
// utterance as the one word "world") and the GTK fixture program with its entry focused. The
// shortcut is pressed and released with synthetic keys while spoken words play into the null
// sink, whose monitor is the default source; the text must arrive in the entry by paste, the
// clipboard's earlier text must come back and the history must record the outcome.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "config/config.hpp"
#include "desktop_session.hpp"
#include "../fixtures/recogniser/models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::Fixture;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The program, started with its own data directory and its log in a file.
class Program {
 public:
  Program(const fs::path& data_home, const fs::path& log) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      setenv("MIVONA_LOG", "mivona_desktop_lib=debug", 1);
      FILE* out = std::freopen(log.c_str(), "w", stderr);
      (void)out;
      const char* program = MIVONA_BINARY_DIR "/desktop/mivona-desktop";
      execl(program, program, "--background", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

struct Dictation : ::testing::Test {
  fs::path home;
  fs::path data;
  fs::path log;
  fs::path speech;
  std::unique_ptr<Fixture> fixture;
  std::unique_ptr<Program> program;

  void SetUp() override {
    char tmpl[] = "/tmp/mivona-dictation-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    data = home / "share" / std::string(config::kIdentifier);
    log = home / "program.log";
    speech = home / "speech.wav";

    // The model set, placed as a finished download would leave it.
    const fs::path set = recogniser_fixtures::set("one-word");
    const fs::path models = data / "models" / "parakeet-tdt-0.6b-v3-int8";
    fs::create_directories(models);
    for (auto [from, to] : {std::pair{"encoder.onnx", "encoder-model.int8.onnx"},
                            std::pair{"decoder.onnx", "decoder_joint-model.int8.onnx"},
                            std::pair{"vocab.txt", "vocab.txt"}, std::pair{"nemo128.onnx", "nemo128.onnx"}})
      fs::copy_file(set / from, models / to);
    std::ofstream(data / "settings.json")
        << R"({"settings": {"onboarded": true, "sounds": false, "shortcut": "Alt+Space"}})";

    ASSERT_TRUE(run("espeak-ng -s 150 -w '" + speech.string() + "' 'hello there, this is a dictation test'"));

    fixture = std::make_unique<Fixture>(MIVONA_FIXTURE_DIR "/insertion_fixture");
    ASSERT_TRUE(fixture->expect("ready", 10s)) << "the fixture program didn't start";
    ASSERT_TRUE(fixture->expect("focused Entry"));
    fixture->send("copy clipboard before");
    ASSERT_TRUE(fixture->expect("copied"));

    program = std::make_unique<Program>(home / "share", log);
    ASSERT_TRUE(wait_for_log("engine attached", 60s)) << read_file(log);
    ASSERT_TRUE(wait_for_log("model ready", 30s)) << read_file(log);
    fixture->send("focus entry");
  }

  void TearDown() override {
    program.reset();
    fixture.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  bool wait_for_log(const std::string& text, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_file(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The last history entry, once one is written.
  mivona::Json last_history(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = read_file(data / "history.jsonl");
      auto end = text.find_last_not_of('\n');
      if (end != std::string::npos) {
        auto start = text.rfind('\n', end);
        std::string line = text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
        auto j = mivona::Json::parse(line, nullptr, false);
        if (!j.is_discarded()) return j;
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  std::string fixture_clipboard() {
    fixture->send("clipboard");
    return fixture->expect("clipboard").value_or("no answer");
  }

  void play_speech() { ASSERT_TRUE(run("paplay --device=spk '" + speech.string() + "'")); }
};

TEST_F(Dictation, HoldToTalkPastesTheWordsIntoTheFocusedEntryAndRestoresTheClipboard) {
  ASSERT_TRUE(run("xdotool keydown alt+space"));
  std::this_thread::sleep_for(300ms);
  play_speech();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(run("xdotool keyup space alt"));

  auto entry = fixture->expect("entry ", 30s);
  ASSERT_TRUE(entry) << read_file(log);
  EXPECT_NE(entry->find("orld"), std::string::npos) << *entry;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fixture_clipboard(), "clipboard before");

  mivona::Json entry_record = last_history(10s);
  ASSERT_TRUE(entry_record.is_object()) << read_file(log);
  EXPECT_EQ(entry_record["outcome"].value("kind", ""), "inserted") << entry_record.dump();
  EXPECT_NE(entry_record["outcome"].value("text", "").find("orld"), std::string::npos) << entry_record.dump();
  EXPECT_TRUE(program->running());
}

TEST_F(Dictation, EscapeWhileRecordingCancelsAndWritesNothing) {
  ASSERT_TRUE(run("xdotool keydown alt+space"));
  std::this_thread::sleep_for(300ms);
  play_speech();
  ASSERT_TRUE(run("xdotool key Escape"));
  ASSERT_TRUE(run("xdotool keyup space alt"));

  mivona::Json entry_record = last_history(15s);
  ASSERT_TRUE(entry_record.is_object()) << read_file(log);
  EXPECT_EQ(entry_record["outcome"].value("kind", ""), "cancelled") << entry_record.dump();
  EXPECT_FALSE(fixture->last("entry ", 2s)) << "a cancelled dictation wrote text";
  EXPECT_EQ(fixture_clipboard(), "clipboard before");
}

}  // namespace
