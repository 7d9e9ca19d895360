#include "audio-helper/platform/media/ffmpeg/ffmpeg_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "audio-helper/io.hpp"
#include "base/wav.hpp"

namespace helper::platform::media::ffmpeg {

const char* const kDemuxers =
    "wav,w64,aiff,caf,au,mp3,aac,ac3,eac3,dts,flac,ogg,matroska,mov,asf,avi,mpeg,mpegts,flv,amr,"
    "amrnb,amrwb,wv,ape,tta,mpc,mpc8,wsaud,voc,gsm,xwma,loas,dsf,spdif,rm,nut,mxf,3gp";

namespace {

using mivona::Error;
using mivona::Result;

constexpr int kRate = 16000;
// The sample rates a track may have. Below 1 kHz no recording of speech exists, and each input
// sample becomes up to 16 output samples at the lowest rate allowed (a header claiming 1 Hz
// would turn a few kilobytes into a quarter of a gigabyte). Above, DSD files decode at up to
// 2.8 MHz.
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 3'072'000;
constexpr int kIoBuffer = 64 * 1024;

Error av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return Error(text);
}

// A file descriptor as FFmpeg's byte stream: nothing but this one file is ever read or written.
int fd_read(void* opaque, uint8_t* buf, int size) {
  int fd = *static_cast<int*>(opaque);
  for (;;) {
    ssize_t n = ::read(fd, buf, size_t(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : int(n);
  }
}

int fd_write(void* opaque, uint8_t* buf, int size) {  // not const in FFmpeg 5.1
  int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, buf + done, size_t(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    done += int(n);
  }
  return done;
}

int64_t fd_seek(void* opaque, int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
  }
  off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : int64_t(at);
}

// Demuxers ask for other files (playlists, references, fragments) through this: never.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// How much shorter than its header says a track may decode before it counts as cut short:
// headers round, and encoders pad and trim their first and last frames.
constexpr double kShortfall = 0.5;

// The audio stream's length as the file's header states it, in seconds; 0 when the header
// doesn't state it (a length estimated from the file's size says nothing about truncation).
// The whole file's length stands for the stream's only when the stream is all there is.
double declared_seconds(const AVFormatContext* format, const AVStream* stream) {
  if (format->duration_estimation_method != AVFMT_DURATION_FROM_STREAM) return 0;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
    return double(stream->duration) * av_q2d(stream->time_base);
  if (format->nb_streams == 1 && format->duration != AV_NOPTS_VALUE && format->duration > 0)
    return double(format->duration) / AV_TIME_BASE;
  return 0;
}

// A WAV file states its data's length in its header, to the byte: one that holds less was cut
// short (a copy that stopped, a header that lies), and decoding what is there would pass a
// part off as the whole. A length left unstated (0, or 0xFFFFFFFF as a writer streaming to a
// pipe leaves it) tells nothing; neither does a layout the WAV reader doesn't take (the
// decoder still reads it).
mivona::Status whole_wav(int fd, uint64_t file_bytes) {
  auto layout = mivona::wav::locate(fd, file_bytes);
  if (!layout) return {};
  const uint64_t stated = layout->stated_bytes;
  if (stated == 0 || stated == 0xFFFFFFFFu) return {};
  const uint64_t present = file_bytes - layout->data_offset;
  const uint64_t frame = uint64_t(layout->format.channels) * (layout->format.bits / 8);
  if (present + frame > stated) return {};  // all there, give or take a partial frame
  const double per_second = double(layout->format.sample_rate) * double(frame);
  return mivona::err("the file ends early, after {:.1f} of {:.1f} seconds", double(present) / per_second,
                     double(stated) / per_second);
}

class FfmpegTrack : public Track {
 public:
  ~FfmpegTrack() override {
    swr_free(&swr_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    if (format_) avformat_close_input(&format_);
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Null when the file is not an accepted media file or holds no audio.
  static Result<std::unique_ptr<FfmpegTrack>> open(const std::string& path) {
    auto t = std::unique_ptr<FfmpegTrack>(new FfmpegTrack());
    auto opened = helper::io::open_input(path);
    if (!opened) return std::move(opened).error();
    t->fd_ = *opened;
    struct stat st {};
    if (::fstat(t->fd_, &st) != 0) return Error::from_errno(errno);

    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    t->io_ = avio_alloc_context(buffer, kIoBuffer, 0, &t->fd_, fd_read, nullptr, fd_seek);
    t->format_ = avformat_alloc_context();
    if (!buffer || !t->io_ || !t->format_) return Error("out of memory");
    t->format_->pb = t->io_;
    t->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    t->format_->io_open = refuse_open;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kDemuxers, 0);
    int r = avformat_open_input(&t->format_, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) return std::unique_ptr<FfmpegTrack>();  // not a media file we take (format_ freed)
    if (avformat_find_stream_info(t->format_, nullptr) < 0) return std::unique_ptr<FfmpegTrack>();

    for (unsigned i = 0; i < t->format_->nb_streams; ++i) {
      AVStream* s = t->format_->streams[i];
      if (t->stream_ < 0 && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) t->stream_ = int(i);
      else s->discard = AVDISCARD_ALL;
    }
    if (t->stream_ < 0) return std::unique_ptr<FfmpegTrack>();
    if (std::string_view(t->format_->iformat->name) == "wav") {
      if (auto whole = whole_wav(t->fd_, uint64_t(st.st_size)); !whole) t->cut_ = std::move(whole).error();
    }
    AVCodecParameters* par = t->format_->streams[t->stream_]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) return mivona::err("no decoder for {}", avcodec_get_name(par->codec_id));
    t->codec_ = avcodec_alloc_context3(decoder);
    if (!t->codec_) return Error("out of memory");
    if ((r = avcodec_parameters_to_context(t->codec_, par)) < 0) return av_error(r);
    if ((r = avcodec_open2(t->codec_, decoder, nullptr)) < 0) return av_error(r).context("couldn't start the decoder");
    t->packet_ = av_packet_alloc();
    t->frame_ = av_frame_alloc();
    if (!t->packet_ || !t->frame_) return Error("out of memory");
    t->declared_ = declared_seconds(t->format_, t->format_->streams[t->stream_]);
    return t;
  }

  Result<size_t> read(int16_t* out, size_t max) override {
    if (cut_) return *cut_;
    while (pending_.empty() && !done_) {
      if (auto s = pump(); !s) return std::move(s).error();
    }
    size_t n = std::min(max, pending_.size() - used_);
    std::copy_n(pending_.begin() + long(used_), n, out);
    used_ += n;
    if (used_ == pending_.size()) {
      pending_.clear();
      used_ = 0;
    }
    return n;
  }

 private:
  FfmpegTrack() = default;

  // Reads one packet and converts what it decodes to; at the end, drains the decoder.
  mivona::Status pump() {
    int r = av_read_frame(format_, packet_);
    if (r == AVERROR_EOF) {
      avcodec_send_packet(codec_, nullptr);
      if (auto s = receive(); !s) return s;
      if (auto s = convert(nullptr); !s) return s;
      done_ = true;
      // A file cut short reads like one that ends: only the length its header gave tells.
      double got = double(produced_) / kRate;
      if (declared_ > 0 && got < declared_ - std::max(kShortfall, declared_ * 0.02))
        return mivona::err("the file ends early, after {:.1f} of {:.1f} seconds", got, declared_);
      return {};
    }
    if (r < 0) return av_error(r);
    if (packet_->stream_index != stream_) {
      av_packet_unref(packet_);
      return {};
    }
    r = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    if (r == AVERROR_INVALIDDATA) return damaged();
    if (r < 0) return av_error(r);
    return receive();
  }

  mivona::Status receive() {
    for (;;) {
      int r = avcodec_receive_frame(codec_, frame_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r == AVERROR_INVALIDDATA) {
        if (auto s = damaged(); !s) return s;
        continue;
      }
      if (r < 0) return av_error(r);
      bad_in_a_row_ = 0;
      auto s = convert(frame_);
      av_frame_unref(frame_);
      if (!s) return s;
    }
  }

  // One packet that doesn't decode is skipped; a second one in a row means the file is
  // damaged beyond a glitch.
  mivona::Status damaged() {
    if (++bad_in_a_row_ >= 2) return Error("the audio data is damaged");
    return {};
  }

  // Appends the frame's samples at 16 kHz mono; a null frame drains the converter.
  mivona::Status convert(const AVFrame* frame) {
    // A stream may change its rate or layout part-way (some broadcasts do): the converter is
    // drained and made again for the new one.
    if (swr_ && frame &&
        (frame->sample_rate != in_rate_ || frame->format != in_format_ ||
         frame->ch_layout.nb_channels != in_channels_)) {
      if (auto s = convert(nullptr); !s) return s;
      swr_free(&swr_);
    }
    if (!swr_) {
      if (!frame) return {};
      if (frame->sample_rate < kMinRate || frame->sample_rate > kMaxRate)
        return mivona::err("its sample rate of {} Hz is not one audio has", frame->sample_rate);
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      AVChannelLayout in{};
      if (frame->ch_layout.nb_channels > 0) av_channel_layout_copy(&in, &frame->ch_layout);
      else av_channel_layout_default(&in, codec_->ch_layout.nb_channels > 0 ? codec_->ch_layout.nb_channels : 1);
      if (in.order == AV_CHANNEL_ORDER_UNSPEC) {
        int channels = in.nb_channels;
        av_channel_layout_uninit(&in);
        av_channel_layout_default(&in, channels);
      }
      int r = swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_S16, kRate, &in, AVSampleFormat(frame->format),
                                  frame->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&in);
      if (r < 0 || (r = swr_init(swr_)) < 0) return av_error(r).context("couldn't set up the sample conversion");
      in_rate_ = frame->sample_rate;
      in_format_ = frame->format;
      in_channels_ = frame->ch_layout.nb_channels;
    }
    int in_samples = frame ? frame->nb_samples : 0;
    int room = swr_get_out_samples(swr_, in_samples);
    if (room < 0) return av_error(room);
    if (room == 0) return {};
    size_t old = pending_.size();
    pending_.resize(old + size_t(room));
    uint8_t* dst = reinterpret_cast<uint8_t*>(pending_.data() + old);
    int got = swr_convert(swr_, &dst, room, frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                          in_samples);
    if (got < 0) {
      pending_.resize(old);
      return av_error(got);
    }
    pending_.resize(old + size_t(got));
    produced_ += uint64_t(got);
    return {};
  }

  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* swr_ = nullptr;
  int stream_ = -1;
  int in_rate_ = 0;
  int in_format_ = -1;
  int in_channels_ = 0;
  int bad_in_a_row_ = 0;
  double declared_ = 0;  // seconds, 0 when the header doesn't say
  std::optional<Error> cut_;  // a WAV file that holds less than its header states
  uint64_t produced_ = 0;
  bool done_ = false;
  std::vector<int16_t> pending_;
  size_t used_ = 0;
};

class FfmpegAac : public AacWriter {
 public:
  ~FfmpegAac() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    if (format_) avformat_free_context(format_);
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  static Result<std::unique_ptr<FfmpegAac>> create(int fd, const std::string& path, uint32_t rate, uint32_t bit_rate) {
    auto w = std::unique_ptr<FfmpegAac>(new FfmpegAac());
    w->fd_ = fd;
    const AVOutputFormat* container = av_guess_format(nullptr, path.c_str(), nullptr);
    if (!container) return Error("unsupported file type");
    int r = avformat_alloc_output_context2(&w->format_, container, nullptr, nullptr);
    if (r < 0) return av_error(r);
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) return Error("no AAC encoder");
    w->codec_ = avcodec_alloc_context3(aac);
    if (!w->codec_) return Error("out of memory");
    w->codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    w->codec_->sample_rate = int(rate);
    w->codec_->bit_rate = bit_rate;
    w->codec_->time_base = AVRational{1, int(rate)};
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    av_channel_layout_copy(&w->codec_->ch_layout, &mono);
    if (container->flags & AVFMT_GLOBALHEADER) w->codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((r = avcodec_open2(w->codec_, aac, nullptr)) < 0) return av_error(r);
    w->stream_ = avformat_new_stream(w->format_, nullptr);
    if (!w->stream_) return Error("out of memory");
    if ((r = avcodec_parameters_from_context(w->stream_->codecpar, w->codec_)) < 0) return av_error(r);
    w->stream_->time_base = w->codec_->time_base;

    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    w->io_ = avio_alloc_context(buffer, kIoBuffer, 1, &w->fd_, nullptr, fd_write, fd_seek);
    if (!buffer || !w->io_) return Error("out of memory");
    w->format_->pb = w->io_;
    w->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    if ((r = avformat_write_header(w->format_, nullptr)) < 0) return av_error(r);
    w->packet_ = av_packet_alloc();
    w->frame_ = av_frame_alloc();
    if (!w->packet_ || !w->frame_) return Error("out of memory");
    w->frame_size_ = w->codec_->frame_size > 0 ? size_t(w->codec_->frame_size) : 1024;
    return w;
  }

  mivona::Status write(const float* samples, size_t count) override {
    pending_.insert(pending_.end(), samples, samples + count);
    size_t used = 0;
    while (pending_.size() - used >= frame_size_) {
      if (auto s = encode(pending_.data() + used, frame_size_); !s) return s;
      used += frame_size_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(used));
    return {};
  }

  mivona::Status finish() override {
    if (!pending_.empty()) {
      if (auto s = encode(pending_.data(), pending_.size()); !s) return s;
      pending_.clear();
    }
    if (int r = avcodec_send_frame(codec_, nullptr); r < 0) return av_error(r);
    if (auto s = drain(); !s) return s;
    if (int r = av_write_trailer(format_); r < 0) return av_error(r);
    avio_flush(io_);
    if (io_->error < 0) return av_error(io_->error);
    if (::fsync(fd_) != 0) return Error::from_errno(errno);
    return {};
  }

 private:
  FfmpegAac() = default;

  mivona::Status encode(const float* samples, size_t count) {
    av_frame_unref(frame_);
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = codec_->sample_rate;
    frame_->nb_samples = int(count);
    av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    if (int r = av_frame_get_buffer(frame_, 0); r < 0) return av_error(r);
    std::memcpy(frame_->data[0], samples, count * sizeof(float));
    frame_->pts = int64_t(sent_);
    sent_ += count;
    if (int r = avcodec_send_frame(codec_, frame_); r < 0) return av_error(r);
    return drain();
  }

  mivona::Status drain() {
    for (;;) {
      int r = avcodec_receive_packet(codec_, packet_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return av_error(r);
      av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      r = av_interleaved_write_frame(format_, packet_);
      if (r < 0) return av_error(r);
      if (io_->error < 0) return av_error(io_->error);
    }
  }

  int fd_ = -1;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  size_t frame_size_ = 1024;
  uint64_t sent_ = 0;
  std::vector<float> pending_;
};

class FfmpegMedia : public Media {
 public:
  FfmpegMedia() { av_log_set_level(AV_LOG_QUIET); }

  Result<std::unique_ptr<Track>> open_track(const std::string& path) override {
    auto t = FfmpegTrack::open(path);
    if (!t) return std::move(t).error();
    return std::unique_ptr<Track>(std::move(*t));
  }

  Result<std::unique_ptr<AacWriter>> create_aac(int fd, const std::string& path, uint32_t sample_rate,
                                                uint32_t bit_rate) override {
    auto w = FfmpegAac::create(fd, path, sample_rate, bit_rate);
    if (!w) return std::move(w).error();
    return std::unique_ptr<AacWriter>(std::move(*w));
  }
};

}  // namespace

std::shared_ptr<Media> media() { return std::make_shared<FfmpegMedia>(); }

}  // namespace helper::platform::media::ffmpeg
