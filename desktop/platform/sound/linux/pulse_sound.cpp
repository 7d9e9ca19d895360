/*
 * Turns a sound name into a theme file, decodes that file to float samples and plays them through
 * PulseAudio. play() does the lookup and decoding on the caller's thread, then hands the shared
 * samples to a detached thread that connects, writes and drains. Decoded sounds stay in a cache
 * under the player's mutex, so a name reads its file once.
 */
#include "platform/sound/linux/pulse_sound.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace platform::sound::pulse {
namespace {

using mivona::Error;
using mivona::Result;

std::string_view theme_name(std::string_view name) {
  if (name == "Tink") return "audio-volume-change";
  if (name == "Pop") return "message";
  if (name == "Basso") return "dialog-error";
  return name;
}

struct Decoded {
  uint32_t rate = 0;
  uint8_t channels = 0;
  std::vector<float> samples;  // interleaved
};

// Decodes the whole file into memory. A file with no channels, more than 8, or no positive sample
// rate is refused before any buffer is sized from its header.
Result<std::shared_ptr<const Decoded>> decode(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return Error(sf_strerror(nullptr)).context(fmt::format("couldn't read {}", path.string()));
  auto d = std::make_shared<Decoded>();
  d->rate = static_cast<uint32_t>(info.samplerate);
  d->channels = static_cast<uint8_t>(info.channels);
  if (info.channels < 1 || info.channels > 8 || info.samplerate <= 0 || info.frames < 0) {
    sf_close(file);
    return Error(fmt::format("{} has an unusable format", path.string()));
  }
  d->samples.resize(static_cast<size_t>(info.frames) * size_t(info.channels));
  sf_count_t got = sf_readf_float(file, d->samples.data(), info.frames);
  sf_close(file);
  // The header's frame count is only a promise: the buffer is cut to the frames really read, and a
  // negative count becomes 0. With 2 channels and 100 frames read, 200 samples remain.
  d->samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
  return std::shared_ptr<const Decoded>(d);
}

class PulsePlayer : public Player {
 public:
  explicit PulsePlayer(std::string app) : app_(std::move(app)) {}

  // The status covers finding and decoding the sound; a failure to reach the sound server happens
  // later on the thread and is only logged.
  mivona::Status play(std::string_view name) override {
    auto sound = load(name);
    if (!sound) return std::move(sound).error();
    // The thread owns copies of the name and the sample pointer, not `this`, so the player may be
    // destroyed while a sound is still playing.
    std::thread([app = app_, sound = *sound] {
      pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, sound->rate, sound->channels};
      int error = 0;
      pa_simple* s = pa_simple_new(nullptr, app.c_str(), PA_STREAM_PLAYBACK, nullptr, "Sound", &ss, nullptr,
                                   nullptr, &error);
      if (!s) {
        mivona::log::target("dictation")->debug("couldn't play a sound: {}", pa_strerror(error));
        return;
      }
      // Draining blocks until the server has played what was written; freeing the stream without
      // it could cut off the end.
      if (pa_simple_write(s, sound->samples.data(), sound->samples.size() * sizeof(float), &error) == 0)
        pa_simple_drain(s, &error);
      pa_simple_free(s);
    }).detach();
    return {};
  }

 private:
  // The lock is held through decoding, so simultaneous first plays of a name decode it once.
  // Failures aren't cached: the next play looks again.
  Result<std::shared_ptr<const Decoded>> load(std::string_view name) {
    std::lock_guard l(mutex_);
    auto it = cache_.find(std::string(name));
    if (it != cache_.end()) return it->second;
    auto path = theme_file(name);
    if (path.empty()) return mivona::err("no sound named {}", name);
    auto d = decode(path);
    if (!d) return d;
    cache_.emplace(std::string(name), *d);
    return d;
  }

  std::string app_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Decoded>, std::less<>> cache_;
};

}  // namespace

std::filesystem::path theme_file(std::string_view name) {
  std::string_view file = theme_name(name);
  // A sound name is a file name inside the theme, never a path.
  if (file.empty() || file.find('/') != std::string_view::npos || file.find("..") != std::string_view::npos)
    return {};
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string dirs = env && *env ? env : "/usr/local/share:/usr/share";
  size_t pos = 0;
  // Walks the colon-separated list: for "/a:/b" (size 5) pos goes 0, 3, 6 and the loop ends. Empty
  // entries are skipped.
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::filesystem::path dir = dirs.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty()) continue;
    auto path = dir / "sounds/freedesktop/stereo" / (std::string(file) + ".oga");
    // With the error code, a directory that is missing or can't be read doesn't throw; the search
    // moves on to the next one.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return {};
}

std::shared_ptr<Player> player(std::string application_name) {
  return std::make_shared<PulsePlayer>(std::move(application_name));
}

}  // namespace platform::sound::pulse
