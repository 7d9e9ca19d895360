/*
 * Serves tracks from prepared samples and records what the AAC writers receive. open_track gives
 * each track its own copy of the file's entry, so reading doesn't use up the original. Writers
 * append to the record under their output path and keep a reference to the FakeMedia, which must
 * outlive them.
 */
#include "audio-helper/platform/media/fake/fake_media.hpp"

#include <unistd.h>

#include <algorithm>

namespace helper::platform::media::fake {

using mivona::Error;

namespace {

class FakeTrack : public Track {
 public:
  explicit FakeTrack(FakeFile file) : file_(std::move(file)) {}
  mivona::Result<size_t> read(int16_t* out, size_t max) override {
    // Steps over finished and empty chunks alike, so an empty chunk isn't taken for the end of the
    // track.
    while (chunk_ < file_.chunks.size() && at_ == file_.chunks[chunk_].size()) {
      ++chunk_;
      at_ = 0;
    }
    if (chunk_ == file_.chunks.size()) {
      if (file_.error_after) return Error(*file_.error_after);
      return size_t{0};
    }
    auto& p = file_.chunks[chunk_];
    // A read stops at the chunk's border: with `max` 3, a chunk of 5 samples comes back as 3, then
    // 2.
    size_t n = std::min(max, p.size() - at_);
    std::copy_n(p.begin() + long(at_), n, out);
    at_ += n;
    return n;
  }

 private:
  FakeFile file_;
  size_t chunk_ = 0;
  size_t at_ = 0;
};

class FakeWriter : public AacWriter {
 public:
  FakeWriter(FakeMedia& media, std::string path, int fd) : media_(media), path_(std::move(path)), fd_(fd) {}
  // The writer owns the descriptor given to create_aac and closes it, though it writes nothing to
  // it.
  ~FakeWriter() override { ::close(fd_); }
  mivona::Status write(const float* samples, size_t count) override {
    if (media_.fail_writes_with) return Error(*media_.fail_writes_with);
    auto& s = media_.encoded[path_].samples;
    s.insert(s.end(), samples, samples + count);
    return {};
  }
  mivona::Status finish() override {
    media_.encoded[path_].finished = true;
    return {};
  }

 private:
  FakeMedia& media_;
  std::string path_;
  int fd_;
};

}  // namespace

mivona::Result<std::unique_ptr<Track>> FakeMedia::open_track(const std::string& path) {
  auto it = files.find(path);
  if (it == files.end() || !it->second.readable) return Error("No such file or directory");
  if (!it->second.has_audio) return std::unique_ptr<Track>();
  return std::unique_ptr<Track>(std::make_unique<FakeTrack>(it->second));
}

mivona::Result<std::unique_ptr<AacWriter>> FakeMedia::create_aac(int fd, const std::string& path,
                                                                 uint32_t sample_rate, uint32_t bit_rate) {
  // Creating a writer for a path again discards what was recorded there before.
  encoded[path] = Encoded{sample_rate, bit_rate, {}, false};
  return std::unique_ptr<AacWriter>(std::make_unique<FakeWriter>(*this, path, fd));
}

}  // namespace helper::platform::media::fake
