#include "core/engine.hpp"

#include <onnxruntime_cxx_api.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/derived_model.hpp"

namespace engine {
namespace {

// A frame keeps the decoder while it emits tokens with duration 0, but never for more than
// this many tokens, so a model that keeps predicting 0 still moves on.
constexpr size_t kMaxSymbolsPerFrame = 10;

const char* const kPreprocessorFile = "nemo128.onnx";
const char* const kEncoderFile = "encoder.onnx";
const char* const kDecoderFile = "decoder.onnx";
const char* const kVocabFile = "vocab.txt";
const char* const kBlank = "<blk>";

Error ort_error(const std::exception& e) { return Error(e.what()); }

auto logger() {
  static auto l = mivona::log::target("engine");
  return l;
}

void ort_log(void*, OrtLoggingLevel severity, const char* category, const char*, const char* location,
             const char* message) {
  auto level = spdlog::level::debug;
  if (severity >= ORT_LOGGING_LEVEL_ERROR) {
    level = spdlog::level::err;
  } else if (severity == ORT_LOGGING_LEVEL_WARNING) {
    level = spdlog::level::warn;
  }
  logger()->log(level, "onnxruntime {} [{}]: {}", category ? category : "", location ? location : "",
                message ? message : "");
}

// Physical cores: the encoder gains nothing from a core's second hardware thread, and the
// rest of the program (capture, the engine page) needs some room too.
unsigned physical_cores() {
  std::set<std::pair<std::string, std::string>> cores;
  unsigned logical = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned cpu = 0; cpu < logical; ++cpu) {
    auto read = [&](const char* what) {
      std::ifstream f(fmt::format("/sys/devices/system/cpu/cpu{}/topology/{}", cpu, what));
      std::string v;
      std::getline(f, v);
      return v;
    };
    std::string pkg = read("physical_package_id");
    std::string core = read("core_id");
    if (pkg.empty() || core.empty()) return std::max(1u, logical / 2);
    cores.emplace(pkg, core);
  }
  return std::max<unsigned>(1, static_cast<unsigned>(cores.size()));
}

}  // namespace

// A run's threads spin between its steps (ONNX Runtime's default), so the run goes at the pace
// of its slowest thread. With as many threads as cores, any other busy program takes a core
// from one of them: beside one busy core, 10 s of audio went at 8.0x real time with 8 threads
// on 8 cores and at 12.7x with 7; on idle cores 7 threads cost little (12.2x against 12.5x,
// BM_Transcribe in transcribe_bench). Threads that block instead wake too slowly (6.3x on
// idle cores). Past 8 threads the encoder gains little.
int encoder_threads_for(unsigned physical_cores) {
  return static_cast<int>(std::clamp(physical_cores, 2u, 9u) - 1);
}

namespace {

Ort::SessionOptions base_options(int intra_threads) {
  Ort::SessionOptions o;
  o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  o.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  o.SetInterOpNumThreads(1);
  o.SetIntraOpNumThreads(intra_threads);
  return o;
}

// The preprocessor and the encoder see a new audio length at nearly every call. With memory
// patterns on, ONNX Runtime keeps the allocation plan of every input shape it has run and
// never drops one, so each recognition would leave a plan behind for good.
Ort::SessionOptions any_length(Ort::SessionOptions o) {
  o.DisableMemPattern();
  return o;
}

// The preprocessor is a short-time Fourier transform and a mel filter bank: cheap, and a
// thread pool would cost more to wake than it saves.
Ort::SessionOptions preprocessor_options() { return any_length(base_options(1)); }

Ort::SessionOptions encoder_options(const Options& options) {
  const int threads = options.encoder_threads > 0 ? options.encoder_threads : encoder_threads_for(physical_cores());
  return any_length(base_options(threads));
}

// The decoder runs once per step on one frame, a few hundred microseconds each. On idle
// cores a second thread shortens a step somewhat, but each step then waits for that thread
// to be scheduled: on a busy desktop one thread was twice as fast (BM_DecoderRun in
// recogniser_bench), and a whole utterance's decoding is small beside its encoding anyway.
Ort::SessionOptions decoder_options() { return base_options(1); }

// An accelerated session where the platform has an execution provider for it; here the CPU
// provider is the one there is, so this is a CPU session tuned for latency.
// The model file is opened as every file under the data folder is (no link in its place, no
// blocking, a regular file), and the runtime reads that very file through its descriptor.
Ort::Session build_session(Ort::Env& env, const std::filesystem::path& path, const Ort::SessionOptions& options) {
  auto fd = mivona::files::open_regular(path, O_RDONLY);
  if (!fd) throw std::runtime_error(fd.error().full());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  const std::string opened = fmt::format("/proc/self/fd/{}", *fd);
  return Ort::Session(env, opened.c_str(), options);
}

const char* element_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "other";
  }
}

std::string dims_text(const std::vector<int64_t>& dims, const std::vector<const char*>& symbols) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    if (dims[i] < 0 && i < symbols.size() && symbols[i] && *symbols[i]) {
      out += symbols[i];
    } else {
      out += std::to_string(dims[i]);
    }
  }
  return out + "]";
}

std::vector<std::string> names(const Ort::Session& s, bool inputs) {
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<std::string> out;
  size_t n = inputs ? s.GetInputCount() : s.GetOutputCount();
  for (size_t i = 0; i < n; ++i) {
    auto name = inputs ? s.GetInputNameAllocated(i, alloc) : s.GetOutputNameAllocated(i, alloc);
    out.emplace_back(name.get());
  }
  return out;
}

std::vector<int64_t> shape_of(const Ort::Value& v) { return v.GetTensorTypeAndShapeInfo().GetShape(); }

std::string shape_text(const std::vector<int64_t>& s) { return dims_text(s, {}); }

// The first value of an integer tensor of either width.
Result<int64_t> first_integer(const Ort::Value& v, const char* what) {
  auto info = v.GetTensorTypeAndShapeInfo();
  if (info.GetElementCount() == 0) return mivona::err("{} is empty", what);
  switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return v.GetTensorData<int64_t>()[0];
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return v.GetTensorData<int32_t>()[0];
    default: return mivona::err("{} is {}, not an integer", what, element_name(info.GetElementType()));
  }
}

// Maps a float's bits to an integer whose signed order is the IEEE total order.
inline int32_t total_order_key(float f) {
  auto bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Decodes one UTF-8 sequence starting at s[i]; returns its length (0 when invalid).
size_t utf8_at(std::string_view s, size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 2) return 0;
    c = (c << 6) | (cb & 0x3f);
  }
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < min_for_len[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  out = c;
  return len;
}

bool valid_utf8(std::string_view s) {
  char32_t c;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_at(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

#if defined(__SSE2__)
namespace {

inline __m128i keys4(const float* p) {
  __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_xor_si128(bits, _mm_srli_epi32(_mm_srai_epi32(bits, 31), 1));
}

inline __m128i max4(__m128i a, __m128i b) {  // SSE2 has no signed 32-bit max
  __m128i gt = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

}  // namespace
#endif

// Runs on every decoder step over the whole vocabulary, so it is two vector passes: the
// largest key, then the last index that holds it.
std::optional<size_t> argmax(std::span<const float> values) {
  const size_t n = values.size();
  if (n == 0) return std::nullopt;
  const float* v = values.data();
  int32_t best = std::numeric_limits<int32_t>::min();
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    __m128i m0 = _mm_set1_epi32(best), m1 = m0;
    for (; i + 8 <= n; i += 8) {
      m0 = max4(m0, keys4(v + i));
      m1 = max4(m1, keys4(v + i + 4));
    }
    m0 = max4(m0, m1);
    m0 = max4(m0, _mm_shuffle_epi32(m0, _MM_SHUFFLE(1, 0, 3, 2)));
    m0 = max4(m0, _mm_shuffle_epi32(m0, _MM_SHUFFLE(2, 3, 0, 1)));
    best = _mm_cvtsi128_si32(m0);
  }
#endif
  for (; i < n; ++i) best = std::max(best, total_order_key(v[i]));

  size_t j = n;
#if defined(__SSE2__)
  const size_t whole = n & ~size_t{3};
  for (; j > whole; --j) {
    if (total_order_key(v[j - 1]) == best) return j - 1;
  }
  const __m128i target = _mm_set1_epi32(best);
  for (; j >= 4; j -= 4) {
    int mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(keys4(v + j - 4), target)));
    if (mask) return j - 4 + static_cast<size_t>(31 - __builtin_clz(static_cast<unsigned>(mask)));
  }
#endif
  for (; j > 0; --j) {
    if (total_order_key(v[j - 1]) == best) return j - 1;
  }
  return std::nullopt;  // unreachable: best came from the list
}

std::string detokenize(const std::vector<std::string>& vocab, std::span<const int32_t> ids) {
  static constexpr std::string_view kWordStart = "\xe2\x96\x81";  // U+2581
  std::string out;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    const std::string& tok = vocab[static_cast<size_t>(id)];
    if (!tok.empty() && tok.front() == '<' && tok.back() == '>') continue;
    for (size_t i = 0; i < tok.size();) {
      if (tok.compare(i, kWordStart.size(), kWordStart) == 0) {
        out += ' ';
        i += kWordStart.size();
      } else {
        out += tok[i++];
      }
    }
  }
  return std::string(mivona::text::trim(out));
}

Result<std::vector<std::string>> parse_vocab(std::string_view text) {
  if (!valid_utf8(text)) return Error("vocab.txt is not valid UTF-8");
  std::vector<std::string> vocab;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t space = line.rfind(' ');
    vocab.emplace_back(space == std::string_view::npos ? line : line.substr(0, space));
  }
  return vocab;
}

Result<std::array<int64_t, 3>> state_dims_from(const std::string& name, const std::vector<int64_t>& declared,
                                                const std::string& declared_text) {
  if (declared.size() != 3) return mivona::err("unexpected shape for {}: {}", name, declared_text);
  return std::array<int64_t, 3>{std::max<int64_t>(declared[0], 1), 1, std::max<int64_t>(declared[2], 1)};
}

Result<std::array<int64_t, 3>> state_dims(const Ort::Session& decoder, const std::string& name) {
  auto inputs = names(decoder, true);
  auto it = std::find(inputs.begin(), inputs.end(), name);
  if (it == inputs.end()) return mivona::err("decoder has no input {}", name);
  Ort::TypeInfo type = decoder.GetInputTypeInfo(static_cast<size_t>(it - inputs.begin()));
  if (type.GetONNXType() != ONNX_TYPE_TENSOR) return mivona::err("unexpected shape for {}: not a tensor", name);
  auto tensor = type.GetTensorTypeAndShapeInfo();
  std::vector<int64_t> dims = tensor.GetShape();
  std::vector<const char*> symbols(dims.size(), nullptr);
  if (!dims.empty()) tensor.GetSymbolicDimensions(symbols.data(), symbols.size());
  std::string text = fmt::format("{} tensor {}", element_name(tensor.GetElementType()), dims_text(dims, symbols));
  return state_dims_from(name, dims, text);
}

struct Engine::Impl {
  Ort::Env env{nullptr};
  Ort::Session preprocessor{nullptr};
  Ort::Session encoder{nullptr};
  Ort::Session decoder{nullptr};
  std::vector<std::string> vocab;
  int32_t blank = 0;
  std::array<int64_t, 3> state1{}, state2{};

  std::string pre_in0, pre_in1, pre_out0;
  std::string enc_out0, enc_out1;
  std::string dec_out0, dec_out2, dec_out3;

  Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::RunOptions run_options;
  std::vector<float> frames;  // reused between calls: [frame][dim]
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

const std::vector<std::string>& Engine::vocab() const { return impl_->vocab; }
int32_t Engine::blank() const { return impl_->blank; }

Result<std::unique_ptr<Engine>> Engine::load(const std::filesystem::path& folder, const Options& options) {
  auto m = std::make_unique<Impl>();
  try {
    m->env = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "mivona", ort_log, nullptr);
  } catch (const std::exception& e) {
    return ort_error(e).context("couldn't start ONNX Runtime");
  }

  try {
    m->preprocessor = build_session(m->env, folder / kPreprocessorFile, preprocessor_options());
    auto in = names(m->preprocessor, true);
    auto out = names(m->preprocessor, false);
    if (in.size() < 2 || out.empty()) {
      return mivona::err("it has {} inputs and {} outputs, expected 2 and 1", in.size(), out.size())
          .context("couldn't load the audio preprocessor");
    }
    m->pre_in0 = in[0];
    m->pre_in1 = in[1];
    m->pre_out0 = out[0];
  } catch (const std::exception& e) {
    return ort_error(e).context("couldn't load the audio preprocessor");
  }

  try {
    // The faster copy derived from the encoder when there is one; when the runtime can't load
    // it, the encoder itself.
    const auto source = folder / kEncoderFile;
    const auto encoder = derived_model::encoder_to_load(source);
    try {
      m->encoder = build_session(m->env, encoder, encoder_options(options));
    } catch (const std::exception& e) {
      if (encoder == source) throw;
      derived_model::discard(encoder, e.what());
      m->encoder = build_session(m->env, source, encoder_options(options));
    }
    m->decoder = build_session(m->env, folder / kDecoderFile, decoder_options());
  } catch (const std::exception& e) {
    return ort_error(e);
  }

  auto text = mivona::files::read_all(folder / kVocabFile);
  if (!text) return std::move(text).error().context(fmt::format("couldn't read {}", (folder / kVocabFile).string()));
  auto vocab = parse_vocab(*text);
  if (!vocab) return std::move(vocab).error();
  m->vocab = std::move(*vocab);
  auto blank = std::find(m->vocab.begin(), m->vocab.end(), kBlank);
  if (blank == m->vocab.end()) return Error("vocabulary has no <blk> token");
  m->blank = static_cast<int32_t>(blank - m->vocab.begin());

  try {
    auto s1 = state_dims(m->decoder, "input_states_1");
    if (!s1) return std::move(s1).error();
    auto s2 = state_dims(m->decoder, "input_states_2");
    if (!s2) return std::move(s2).error();
    m->state1 = *s1;
    m->state2 = *s2;

    auto enc_out = names(m->encoder, false);
    if (enc_out.size() < 2) return mivona::err("the encoder has {} outputs, expected 2", enc_out.size());
    m->enc_out0 = enc_out[0];
    m->enc_out1 = enc_out[1];
    auto dec_out = names(m->decoder, false);
    if (dec_out.size() < 4) return mivona::err("the decoder has {} outputs, expected 4", dec_out.size());
    m->dec_out0 = dec_out[0];
    m->dec_out2 = dec_out[2];
    m->dec_out3 = dec_out[3];
  } catch (const std::exception& e) {
    return ort_error(e);
  }
  return std::unique_ptr<Engine>(new Engine(std::move(m)));
}

Result<std::string> Engine::transcribe(std::span<const float> samples, TranscribeStats* stats) {
  if (samples.empty()) return std::string();
  Impl& m = *impl_;
  using clock = std::chrono::steady_clock;
  TranscribeStats took;
  auto since = [](clock::time_point start) { return clock::now() - start; };
  try {
    auto start = clock::now();
    const int64_t n = static_cast<int64_t>(samples.size());
    const int64_t wave_shape[] = {1, n};
    const int64_t one[] = {1};
    int64_t wave_len = n;
    // The runtime only reads its inputs; the const_cast is the C API's signature, not a write.
    Ort::Value pre_in[] = {
        Ort::Value::CreateTensor<float>(m.cpu, const_cast<float*>(samples.data()), samples.size(), wave_shape, 2),
        Ort::Value::CreateTensor<int64_t>(m.cpu, &wave_len, 1, one, 1),
    };
    const char* pre_in_names[] = {m.pre_in0.c_str(), m.pre_in1.c_str()};
    const char* pre_out_names[] = {m.pre_out0.c_str()};
    auto features = m.preprocessor.Run(m.run_options, pre_in_names, pre_in, 2, pre_out_names, 1);
    took.preprocessor = since(start);
    auto fshape = shape_of(features[0]);
    if (fshape.size() < 3) {
      return mivona::err("the audio preprocessor returned features of shape {}", shape_text(fshape));
    }

    int64_t feature_len = fshape[2];
    Ort::Value enc_in[] = {std::move(features[0]), Ort::Value::CreateTensor<int64_t>(m.cpu, &feature_len, 1, one, 1)};
    const char* enc_in_names[] = {"audio_signal", "length"};
    const char* enc_out_names[] = {m.enc_out0.c_str(), m.enc_out1.c_str()};
    start = clock::now();
    auto encoded = m.encoder.Run(m.run_options, enc_in_names, enc_in, 2, enc_out_names, 2);
    took.encoder = since(start);
    auto eshape = shape_of(encoded[0]);
    if (eshape.size() < 3) return mivona::err("the encoder returned frames of shape {}", shape_text(eshape));
    auto length = first_integer(encoded[1], "the encoder's length");
    if (!length) return std::move(length).error();

    const auto dim = static_cast<size_t>(std::max<int64_t>(eshape[1], 0));
    const auto available = static_cast<size_t>(std::max<int64_t>(eshape[2], 0));
    const size_t count = std::min(available, static_cast<size_t>(std::max<int64_t>(*length, 0)));
    if (count == 0 || dim == 0) {
      if (stats) *stats = took;
      return std::string();
    }
    start = clock::now();

    // [D, T'] dimension-major into T' frames of D values, in tiles so both sides stay in cache.
    const float* src = encoded[0].GetTensorData<float>();
    m.frames.resize(count * dim);
    constexpr size_t kTile = 32;
    for (size_t d0 = 0; d0 < dim; d0 += kTile) {
      const size_t d1 = std::min(dim, d0 + kTile);
      for (size_t t0 = 0; t0 < count; t0 += kTile) {
        const size_t t1 = std::min(count, t0 + kTile);
        for (size_t d = d0; d < d1; ++d) {
          const float* row = src + d * available;
          for (size_t t = t0; t < t1; ++t) m.frames[t * dim + d] = row[t];
        }
      }
    }
    DecodeStats decoding;
    auto tokens = decode(m.frames, dim, count, &decoding);
    if (!tokens) return std::move(tokens).error();
    took.decoding = since(start);
    took.frames = count;
    took.steps = decoding.steps;
    if (stats) *stats = took;
    return detokenize(m.vocab, *tokens);
  } catch (const std::exception& e) {
    return ort_error(e);
  }
}

Result<std::vector<int32_t>> Engine::decode(std::span<const float> frames, size_t dim, size_t count,
                                            DecodeStats* stats) {
  Impl& m = *impl_;
  std::vector<int32_t> tokens;
  if (stats) *stats = {0, count, {}};
  if (count == 0) return tokens;
  if (frames.size() < dim * count) return mivona::err("{} encoded values for {} frames of {}", frames.size(), count, dim);
  try {
    // Every buffer the decoder reads or writes is made once per call and bound once; the loop
    // only copies the current frame in and flips between two state bindings, so a step costs
    // one decoder run, one frame copy and two argmax scans.
    std::vector<float> frame(dim);
    int32_t target = m.blank;
    int32_t target_length = 1;
    const size_t n1 = static_cast<size_t>(m.state1[0] * m.state1[1] * m.state1[2]);
    const size_t n2 = static_cast<size_t>(m.state2[0] * m.state2[1] * m.state2[2]);
    std::vector<float> states[2][2] = {{std::vector<float>(n1), std::vector<float>(n2)},
                                       {std::vector<float>(n1), std::vector<float>(n2)}};

    const int64_t frame_shape[] = {1, static_cast<int64_t>(dim), 1};
    const int64_t target_shape[] = {1, 1};
    const int64_t length_shape[] = {1};
    Ort::Value frame_v = Ort::Value::CreateTensor<float>(m.cpu, frame.data(), frame.size(), frame_shape, 3);
    Ort::Value target_v = Ort::Value::CreateTensor<int32_t>(m.cpu, &target, 1, target_shape, 2);
    Ort::Value length_v = Ort::Value::CreateTensor<int32_t>(m.cpu, &target_length, 1, length_shape, 1);
    Ort::Value state_v[2][2] = {
        {Ort::Value::CreateTensor<float>(m.cpu, states[0][0].data(), n1, m.state1.data(), 3),
         Ort::Value::CreateTensor<float>(m.cpu, states[0][1].data(), n2, m.state2.data(), 3)},
        {Ort::Value::CreateTensor<float>(m.cpu, states[1][0].data(), n1, m.state1.data(), 3),
         Ort::Value::CreateTensor<float>(m.cpu, states[1][1].data(), n2, m.state2.data(), 3)},
    };

    // binding[i] reads the states of set i and writes the new ones into set 1-i. An emitted
    // token makes the new states current by switching bindings; a blank keeps the old ones.
    Ort::IoBinding binding[2] = {Ort::IoBinding(m.decoder), Ort::IoBinding(m.decoder)};
    for (int i = 0; i < 2; ++i) {
      binding[i].BindInput("encoder_outputs", frame_v);
      binding[i].BindInput("targets", target_v);
      binding[i].BindInput("target_length", length_v);
      binding[i].BindInput("input_states_1", state_v[i][0]);
      binding[i].BindInput("input_states_2", state_v[i][1]);
      binding[i].BindOutput(m.dec_out0.c_str(), m.cpu);  // the runtime sizes the logits once
      binding[i].BindOutput(m.dec_out2.c_str(), state_v[1 - i][0]);
      binding[i].BindOutput(m.dec_out3.c_str(), state_v[1 - i][1]);
    }
    Ort::Value logits_v{nullptr};
    const float* logits = nullptr;
    size_t n_logits = 0;
    const size_t vocab_size = m.vocab.size();

    int cur = 0;
    size_t t = 0, emitted_here = 0, loaded = count;
    while (t < count) {
      if (loaded != t) {
        std::memcpy(frame.data(), frames.data() + t * dim, dim * sizeof(float));
        loaded = t;
      }
      if (stats) {
        const auto start = std::chrono::steady_clock::now();
        m.decoder.Run(m.run_options, binding[cur]);
        stats->run_time += std::chrono::steady_clock::now() - start;
        ++stats->steps;
      } else {
        m.decoder.Run(m.run_options, binding[cur]);
      }
      if (!logits) {
        // Keep the logits the runtime allocated and have every later run write into them.
        auto outputs = binding[cur].GetOutputValues();
        logits_v = std::move(outputs[0]);
        auto info = logits_v.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
          return mivona::err("decoder returned {} logits", element_name(info.GetElementType()));
        }
        n_logits = info.GetElementCount();
        if (n_logits < vocab_size) return mivona::err("decoder returned {} logits for {} tokens", n_logits, vocab_size);
        logits = logits_v.GetTensorData<float>();
        binding[0].BindOutput(m.dec_out0.c_str(), logits_v);
        binding[1].BindOutput(m.dec_out0.c_str(), logits_v);
      }
      const auto k = static_cast<int32_t>(*argmax({logits, vocab_size}));
      const size_t u = n_logits > vocab_size ? *argmax({logits + vocab_size, n_logits - vocab_size}) : 0;

      const bool blank = k == m.blank;
      if (!blank) {
        cur = 1 - cur;
        tokens.push_back(k);
        target = k;
        ++emitted_here;
      }
      if (u > 0) {
        t += u;
        emitted_here = 0;
      } else if (blank || emitted_here >= kMaxSymbolsPerFrame) {
        ++t;
        emitted_here = 0;
      }
    }
    return tokens;
  } catch (const std::exception& e) {
    return ort_error(e);
  }
}

}  // namespace engine
