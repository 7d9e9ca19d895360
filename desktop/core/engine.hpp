// The on-device recogniser: Parakeet-TDT 0.6B v3 (int8) in ONNX form, run by ONNX Runtime on
// the CPU. Three models: the preprocessor (waveform to log-mel features), the encoder and
// the decoder-joint (prediction network and joint network in one model), plus the
// vocabulary. Decoding is greedy token-and-duration transducer decoding.
//
//   auto engine = engine::Engine::load(folder);     // nemo128.onnx, encoder.onnx, decoder.onnx, vocab.txt
//   auto text = (*engine)->transcribe(samples);     // 16 kHz mono f32 in -1..1
//
// An engine is used by one thread at a time (model::Model holds it under its lock); ONNX
// Runtime may use worker threads of its own inside a run. Every call starts from zero
// decoder states, so calls are independent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace Ort {
struct Session;
struct Env;
}  // namespace Ort

namespace engine {

using mivona::Error;
using mivona::Result;

// The index of the largest value under the IEEE total order (a NaN with the sign bit clear
// ranks above every number, one with it set below every number, -0 below +0); among equal
// values the last index wins. None for an empty list.
std::optional<size_t> argmax(std::span<const float> values);

// The text of a token sequence: ids at or past the vocabulary's end and control tokens
// ("<...>") are skipped, "▁" becomes a space, and white space at both ends is trimmed.
std::string detokenize(const std::vector<std::string>& vocab, std::span<const int32_t> ids);

// The token texts of a vocabulary file's contents, one per line, id = line number. A line
// gives the text before its last space (the whole line when it has none); a "\r" before
// the "\n" is dropped. Fails when the text is not UTF-8.
Result<std::vector<std::string>> parse_vocab(std::string_view text);

// A recurrent state's shape from its declared dimensions [a, b, c]: [max(a,1), 1, max(c,1)]
// (dynamic dimensions are negative). Anything but three dimensions is refused with
// "unexpected shape for {name}: {declared}".
Result<std::array<int64_t, 3>> state_dims_from(const std::string& name, const std::vector<int64_t>& declared,
                                                const std::string& declared_text);

// The shape of the decoder's state input `name`: "decoder has no input {}" when it lacks one.
Result<std::array<int64_t, 3>> state_dims(const Ort::Session& decoder, const std::string& name);

// What one decode did, for measurements.
struct DecodeStats {
  size_t steps = 0;                  // decoder runs
  size_t frames = 0;                 // encoded frames available
  std::chrono::nanoseconds run_time{0};  // spent inside the decoder's runs
};

// Where one transcription's time went, for measurements.
struct TranscribeStats {
  std::chrono::nanoseconds preprocessor{0};  // waveform to features
  std::chrono::nanoseconds encoder{0};       // features to encoded frames
  std::chrono::nanoseconds decoding{0};      // frames reordered and decoded
  size_t frames = 0;                         // encoded frames decoded
  size_t steps = 0;                          // decoder runs
};

// How an engine runs its models. The defaults are the program's; benchmarks vary them.
struct Options {
  // Threads inside one encoder run; 0 takes encoder_threads_for(the machine's physical cores).
  int encoder_threads = 0;
};

// The encoder's threads on a machine with `physical_cores` cores: one core is left to the
// rest of the program and the desktop, and at most 8 are taken. At least 1.
int encoder_threads_for(unsigned physical_cores);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads the models of a model folder; the encoder through the faster copy derived_model
  // keeps beside it (made on the first load after the encoder changes). Errors: "couldn't load the audio preprocessor"
  // (with the runtime's error), the runtime's error for the encoder or decoder, the file
  // system's for "vocab.txt", "vocabulary has no <blk> token", "decoder has no input {}",
  // "unexpected shape for {}: {}".
  static Result<std::unique_ptr<Engine>> load(const std::filesystem::path& folder, const Options& options = {});

  // Recognises 16 kHz mono samples; no samples give "" without running any model. `stats`,
  // when given, is filled in on success.
  Result<std::string> transcribe(std::span<const float> samples, TranscribeStats* stats = nullptr);

  // Greedy decoding of `count` encoded frames of `dim` values each (frame-major). Errors:
  // "decoder returned {} logits for {} tokens" and the runtime's own.
  Result<std::vector<int32_t>> decode(std::span<const float> frames, size_t dim, size_t count,
                                      DecodeStats* stats = nullptr);

  const std::vector<std::string>& vocab() const;
  int32_t blank() const;

 private:
  struct Impl;
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine
