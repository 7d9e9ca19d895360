// A microphone of the test's own: a pipe source of the sound server made the default source
// while the object lives, fed with raw 16 kHz float samples. Shared by the recording test and
// the meeting benchmark.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "program_run.hpp"

namespace desktop_test {

class PipeMicrophone {
 public:
  explicit PipeMicrophone(const std::filesystem::path& fifo) : fifo_(fifo) {
    previous_ = output_of("pactl get-default-source 2>/dev/null");
    module_ = output_of("pactl load-module module-pipe-source source_name=mivona_test_mic file='" + fifo.string() +
                        "' format=float32le rate=16000 channels=1 2>/dev/null");
    if (!module_.empty()) shell("pactl set-default-source mivona_test_mic");
  }
  ~PipeMicrophone() {
    if (!previous_.empty()) shell("pactl set-default-source '" + previous_ + "'");
    if (!module_.empty()) shell("pactl unload-module " + module_);
  }
  PipeMicrophone(const PipeMicrophone&) = delete;
  PipeMicrophone& operator=(const PipeMicrophone&) = delete;

  bool ok() const { return !module_.empty(); }

  // Writes the samples of a raw float file into the microphone as a microphone gives them:
  // 100 ms every 100 ms by the clock (a pipe source passes on whatever is written at once).
  bool say(const std::filesystem::path& raw) {
    std::string samples = read_text(raw);
    std::ofstream out(fifo_, std::ios::binary);
    constexpr size_t kChunk = 1600 * 4;
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; out && at < samples.size(); at += kChunk) {
      out.write(samples.data() + at, static_cast<std::streamsize>(std::min(kChunk, samples.size() - at)));
      out.flush();
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
    return static_cast<bool>(out);
  }

 private:
  static bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

  std::filesystem::path fifo_;
  std::string previous_;
  std::string module_;
};

}  // namespace desktop_test
