#include "core/derived_model.hpp"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include "core/engine.hpp"
#include "stores_support.hpp"
#include "tests/fixtures/recogniser/models.hpp"

namespace {

namespace fs = std::filesystem;
using recogniser_fixtures::set;
using stores_test::files_starting;
using stores_test::LogCapture;
using stores_test::mode_of;
using stores_test::read_file;
using stores_test::TempDir;
using stores_test::write_file;

const char* const kCopyPrefix = "encoder.onnx.derived-";

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The encoder's "outputs" for features [1, 1, frames], by the runtime.
std::vector<float> run_encoder(const std::string& model, std::vector<float> features) {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "derived-model-test");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(env, model.data(), model.size(), options);
  auto cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  int64_t frames = static_cast<int64_t>(features.size());
  const int64_t shape[] = {1, 1, frames}, one[] = {1};
  Ort::Value in[] = {Ort::Value::CreateTensor<float>(cpu, features.data(), features.size(), shape, 3),
                     Ort::Value::CreateTensor<int64_t>(cpu, &frames, 1, one, 1)};
  const char* in_names[] = {"audio_signal", "length"};
  const char* out_names[] = {"outputs"};
  auto out = session.Run(Ort::RunOptions{}, in_names, in, 2, out_names, 1);
  const float* p = out[0].GetTensorData<float>();
  return {p, p + out[0].GetTensorTypeAndShapeInfo().GetElementCount()};
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The "pointwise" set's encoder has two pointwise int8 convolutions (one- and two-dimensional)
// and one with a kernel of three: the first two become matrix products, the third stays, and
// the runtime computes the same bits from either graph, on exact codes and on noise alike.
TEST(RecogniserDerivedEncoder, PointwiseConvolutionsBecomeMatrixProductsWithTheSameOutputs) {
  const std::string source = read_file(set("pointwise") / "encoder.onnx");
  auto derived = derived_model::rewrite(bytes_of(source));
  ASSERT_TRUE(derived) << derived.error().full();
  EXPECT_EQ(derived->rewritten, 2u);
  EXPECT_NE(derived->bytes.find("MatMulInteger"), std::string::npos);
  EXPECT_NE(derived->bytes.find("ConvInteger"), std::string::npos) << "the kernel of three stays a convolution";

  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 40.0f);
  std::vector<float> noisy(300);
  for (auto& v : noisy) v = noise(rng);
  for (const auto& features : {std::vector<float>{1, 2, 3, 0, 18, 7}, noisy}) {
    EXPECT_TRUE(same_bits(run_encoder(source, features), run_encoder(derived->bytes, features)));
  }

  // Nothing left to rewrite, and a model without such convolutions, come back unchanged.
  for (const std::string& model : {derived->bytes, read_file(set("base") / "encoder.onnx")}) {
    auto again = derived_model::rewrite(bytes_of(model));
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->rewritten, 0u);
    EXPECT_EQ(again->bytes, model);
  }
}

// Lengths and numbers are checked against the bytes there are: a malformed file is refused
// by name, and a file cut anywhere is never read past its end.
TEST(RecogniserDerivedEncoder, MalformedModelsAreRefusedWithoutReadingPastTheirEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "not an ONNX model: it has no graph"},
      {"a graph longer than the file", std::string("\x3a\xff\x01\x00", 4), "a field is longer than the bytes left"},
      {"a number of eleven bytes", "\x08" + std::string(10, '\xff') + "\x01", "a number is longer than ten bytes"},
      {"a group", "\x3b", "wire type 3"},
      {"two graphs", std::string("\x3a\x00\x3a\x00", 4), "not an ONNX model: it has no single graph"},
      {"a node cut short", std::string("\x3a\x04\x0a\x02\x0a\x05", 6), "a node: a field is longer than the bytes left"},
  };
  for (const auto& c : cases) {
    auto r = derived_model::rewrite(bytes_of(c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.name << ": " << r.error().full();
  }
  const std::string model = read_file(set("pointwise") / "encoder.onnx");
  for (size_t cut = 0; cut < model.size(); ++cut) {
    // A copy of exactly `cut` bytes, so a read past them lands outside the allocation.
    std::vector<uint8_t> prefix(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(cut));
    auto r = derived_model::rewrite(prefix);
    if (r) {
      EXPECT_LE(r->rewritten, 2u) << cut;
    }
  }
}

struct PointwiseSet {
  TempDir dir;
  std::string source;
  PointwiseSet() {
    for (const auto& e : fs::directory_iterator(set("pointwise"))) fs::copy_file(e.path(), dir.path() / e.path().filename());
    source = read_file(dir.path() / "encoder.onnx");
  }
  std::vector<fs::path> copies() const { return files_starting(dir.path(), kCopyPrefix); }
  std::string transcribe() const {
    auto e = engine::Engine::load(dir.path());
    if (!e) return "load failed: " + e.error().full();
    std::vector<float> codes{1, 2, 3};
    auto text = (*e)->transcribe(codes);
    return text ? *text : "failed: " + text.error().full();
  }
  // The one copy there is, as the rewrite makes it, private, beside an untouched source.
  void expect_good_copy() const {
    auto all = copies();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(all[0])));
    EXPECT_EQ(mode_of(all[0]), 0600u);
    EXPECT_EQ(read_file(all[0]), derived_model::rewrite(bytes_of(source))->bytes);
    EXPECT_EQ(read_file(dir.path() / "encoder.onnx"), source);
  }
};

TEST(RecogniserDerivedEncoder, TheEngineLoadsTheCopyItMakesAndTranscribesAlike) {
  PointwiseSet s;
  {
    LogCapture log({"derived_model"});
    EXPECT_EQ(s.transcribe(), "hello world");
    s.expect_good_copy();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("pointwise convolutions as matrix products"), std::string::npos) << lines[0];
  }
  const auto made = s.copies();
  const auto when = fs::last_write_time(made.at(0));
  EXPECT_EQ(s.transcribe(), "hello world");
  EXPECT_EQ(s.copies(), made);
  EXPECT_EQ(fs::last_write_time(made.at(0)), when) << "a good copy is used as it is";

  // A set with nothing to rewrite gets no copy.
  TempDir plain;
  for (const auto& e : fs::directory_iterator(set("base"))) fs::copy_file(e.path(), plain.path() / e.path().filename());
  ASSERT_TRUE(engine::Engine::load(plain.path()));
  EXPECT_TRUE(files_starting(plain.path(), kCopyPrefix).empty());
}

// A copy is used only when it is the regular file its source gives: one cut short, one the
// runtime can't read, or a link in its place is made again; where none can be made the
// source is loaded, and the log says why.
TEST(RecogniserDerivedEncoder, ABrokenCopyIsMadeAgainOrTheSourceIsUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path&)> damage;  // (copy, source)
    const char* log;   // in a warning of the first load after the damage
    bool copy_after;   // a good copy after that load (else after the next)
  };
  const Case cases[] = {
      {"cut short", [](const fs::path& copy, const fs::path&) { fs::resize_file(copy, fs::file_size(copy) / 2); },
       "is not the copy its source gives", true},
      {"garbage of the right size",
       [](const fs::path& copy, const fs::path&) { write_file(copy, std::string(fs::file_size(copy), 'x')); },
       "removed it and using its source", false},
      {"a link to the source in its place",
       [](const fs::path& copy, const fs::path& source) {
         fs::remove(copy);
         fs::create_symlink(source, copy);
       },
       "not a regular file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointwiseSet s;
    ASSERT_EQ(s.transcribe(), "hello world");
    const fs::path copy = s.copies().at(0);
    c.damage(copy, s.dir.path() / "encoder.onnx");
    {
      LogCapture log({"derived_model"});
      EXPECT_EQ(s.transcribe(), "hello world");
      bool found = false;
      for (const auto& l : log.lines()) found = found || (l.rfind("warning", 0) == 0 && l.find(c.log) != std::string::npos);
      EXPECT_TRUE(found) << ::testing::PrintToString(log.lines());
    }
    if (!c.copy_after) {
      EXPECT_TRUE(s.copies().empty());
      EXPECT_EQ(s.transcribe(), "hello world");
    }
    s.expect_good_copy();
  }

  // No copy can be put in place: the source is loaded and the log says why.
  PointwiseSet s;
  ASSERT_EQ(s.transcribe(), "hello world");
  const fs::path copy = s.copies().at(0);
  fs::remove(copy);
  fs::create_directories(copy / "in-the-way");
  LogCapture log({"derived_model"});
  EXPECT_EQ(s.transcribe(), "hello world");
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("couldn't make a faster copy of encoder.onnx, using it as it is: couldn't delete"),
            std::string::npos)
      << lines.back();
}

// The copy follows its source: a changed source gets a new copy, and the old one goes with
// the temporary files of a copy that was never finished.
TEST(RecogniserDerivedEncoder, ANewSourceGetsANewCopyAndOldOnesGo) {
  PointwiseSet s;
  ASSERT_EQ(s.transcribe(), "hello world");
  const fs::path first = s.copies().at(0);
  write_file(s.dir.path() / (std::string(kCopyPrefix) + "tmp-1-0"), "half a copy");
  const fs::path source = s.dir.path() / "encoder.onnx";
  fs::last_write_time(source, fs::last_write_time(source) - std::chrono::hours(1));
  EXPECT_EQ(s.transcribe(), "hello world");
  const auto now = s.copies();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first);
  s.expect_good_copy();
}

}  // namespace
