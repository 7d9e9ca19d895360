/*
 * Turns the streams that other processes play into one sample stream on standard output. A loop in
 * run() wakes about every 10 ms, lets Tap match its open captures to the players listed by the
 * server, then pulls from Mixer what is due and writes it. Capture callbacks push samples from the
 * event thread, so the mixer and the change flags are touched under one mutex, which is released
 * before any call that waits for the server.
 */
#include "audio-helper/tap.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "audio-helper/io.hpp"

namespace helper::tap {

using mivona::Error;

std::optional<int32_t> parse_pid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stops the value long before 64 bits could overflow. One past INT32_MAX is let through
    // because the sign isn't applied yet: "-2147483648" is valid, while "2147483648" passes here
    // and is refused by the range check below.
    if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::vector<int64_t> exclusions(int32_t own, const std::vector<std::string>& args) {
  std::vector<int64_t> out{own};
  for (const auto& a : args)
    if (auto pid = parse_pid(a)) out.push_back(*pid);
  return out;
}

uint64_t Mixer::add() {
  uint64_t id = next_id_++;
  streams_[id];
  return id;
}

void Mixer::push(uint64_t id, const float* samples, size_t count) {
  auto it = streams_.find(id);
  // Samples can still arrive after end(), until the capture is destroyed; they are dropped, as the
  // stream may already be drained and erased.
  if (it == streams_.end() || it->second.ended) return;
  it->second.pending.insert(it->second.pending.end(), samples, samples + count);
}

void Mixer::end(uint64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second.ended = true;
}

size_t Mixer::live() const {
  return size_t(std::count_if(streams_.begin(), streams_.end(), [](auto& s) { return !s.second.ended; }));
}

// Normally gives what the slowest live stream has. With a bound of 1600, pending counts of 2000
// and 300 give 400 samples: the leader may keep only 1600, so the slower stream is padded with 100
// zeros, and what it delivers later mixes in later. With no streams the count stays 0 until `due`
// passes `emitted_` by more than 1600, then silence fills the excess. If only ended streams
// remain, all they hold goes out at once.
std::vector<float> Mixer::pull(uint64_t due) {
  size_t most = 0;
  std::optional<size_t> least;  // among live streams
  for (auto& [id, s] : streams_) {
    most = std::max(most, s.pending.size());
    if (!s.ended) least = std::min(least.value_or(SIZE_MAX), s.pending.size());
  }
  uint64_t count = least.value_or(most);
  if (most > bound_) count = std::max<uint64_t>(count, most - bound_);
  if (due > emitted_ + bound_) count = std::max<uint64_t>(count, due - emitted_ - bound_);

  std::vector<float> out(count, 0.0f);
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto& p = it->second.pending;
    size_t n = std::min<size_t>(p.size(), count);
    for (size_t i = 0; i < n; ++i) out[i] += p[i];
    p.erase(p.begin(), p.begin() + long(n));
    // A live stream stays even when empty, since its lack of samples is what holds the others
    // back.
    if (it->second.ended && p.empty()) it = streams_.erase(it);
    else ++it;
  }
  // Limited after the whole sum, not per addition, so the order of streams doesn't matter: 0.8 +
  // 0.8 - 0.7 gives 0.9.
  for (auto& v : out) v = std::clamp(v, -1.0f, 1.0f);
  emitted_ += count;
  return out;
}

Tap::Tap(platform::sound::Connection& connection, std::vector<int64_t> excluded)
    : connection_(connection), excluded_(std::move(excluded)) {}

Tap::~Tap() { stop(); }

bool Tap::wanted(const platform::sound::Player& p) const {
  if (p.corked || !p.from_client) return false;
  // A player without a process id can't be matched to an exclusion, so it is captured.
  return !p.pid || std::find(excluded_.begin(), excluded_.end(), *p.pid) == excluded_.end();
}

mivona::Status Tap::start() {
  if (!connection_.has_output()) return Error("no output device");
  // Following starts before the first listing, so a player that appears in between still sets
  // `changed_`.
  auto followed = connection_.follow_players(
      [this] {
        std::lock_guard lock(mutex_);
        changed_ = true;
      },
      [this] {
        std::lock_guard lock(mutex_);
        lost_ = true;
      });
  if (!followed) return Error("couldn't start capturing");
  auto failed = refresh();
  // One failed capture is tolerated while another works, and having nothing to capture is a normal
  // start.
  if (!failed || (*failed > 0 && captured().empty())) return Error("couldn't start capturing");
  return {};
}

mivona::Status Tap::update() {
  {
    std::lock_guard lock(mutex_);
    if (lost_) return Error("lost the connection to the sound server");
    if (!changed_) return {};
    // Cleared before the listing: a change that comes during refresh() sets it again and is
    // handled by the next update.
    changed_ = false;
  }
  auto r = refresh();
  if (!r) {
    if (!connection_.alive()) return Error("lost the connection to the sound server");
    io::log_line(fmt::format("couldn't list the playing streams: {:#}", r.error()));
    std::lock_guard lock(mutex_);
    changed_ = true;  // try again on the next update
  }
  return {};
}

mivona::Result<size_t> Tap::refresh() {
  auto players = connection_.players();
  if (!players) return std::move(players).error();

  // Close what no longer plays, or whose capture ended by itself; destroyed outside the lock,
  // since destroying a capture waits for the event thread, which takes the lock.
  std::vector<std::unique_ptr<platform::sound::Capture>> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sources_.begin(); it != sources_.end();) {
      // A paused player counts as not playing, so its entry goes, and resuming opens a new capture
      // with a new mixer stream.
      bool playing = std::any_of(players->begin(), players->end(),
                                 [&](auto& p) { return p.index == it->first && wanted(p); });
      bool ended = ended_.count(it->second.stream) > 0;
      if (playing && !ended) {
        ++it;
        continue;
      }
      mixer_.end(it->second.stream);
      if (it->second.capture) closing.push_back(std::move(it->second.capture));
      // A capture that ended by itself stays in the list, empty, so the stream isn't taken
      // up again and again; the server gives a new stream a new index.
      if (ended && playing) {
        ++it;
        continue;
      }
      it = sources_.erase(it);
    }
  }
  closing.clear();

  size_t failed = 0;
  for (const auto& p : *players) {
    if (!wanted(p) || sources_.count(p.index)) continue;
    uint64_t stream;
    {
      std::lock_guard lock(mutex_);
      // The mixer stream must exist before the capture opens, because samples may arrive before
      // capture() returns. The lock isn't held across that call, which waits for the server while
      // callbacks on the event thread may want the lock.
      stream = mixer_.add();
    }
    auto capture = connection_.capture(
        p.index,
        [this, stream](const float* samples, size_t count) {
          std::lock_guard lock(mutex_);
          mixer_.push(stream, samples, count);
        },
        [this, stream](const std::string&) {
          std::lock_guard lock(mutex_);
          ended_.insert(stream);
          changed_ = true;
        });
    if (!capture) {
      ++failed;
      io::log_line(fmt::format("couldn't capture the playing stream {}{}: {:#}", p.index,
                               p.pid ? fmt::format(" of process {}", *p.pid) : std::string(), capture.error()));
      std::lock_guard lock(mutex_);
      // Left live, this stream would never deliver and would hold the mix back to the drift bound.
      mixer_.end(stream);
      sources_[p.index] = Source{stream, nullptr};  // not tried again: a new stream gets a new index
      continue;
    }
    std::lock_guard lock(mutex_);
    sources_[p.index] = Source{stream, std::move(*capture)};
  }
  return failed;
}

std::vector<float> Tap::take(uint64_t due) {
  std::lock_guard lock(mutex_);
  return mixer_.pull(due);
}

void Tap::stop() {
  // Declared outside the locked block so the captures are destroyed after the lock is released. A
  // second call finds no sources and does nothing, so the destructor can follow an explicit
  // stop().
  std::vector<std::unique_ptr<platform::sound::Capture>> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto& [index, source] : sources_) {
      mixer_.end(source.stream);
      if (source.capture) closing.push_back(std::move(source.capture));
    }
    sources_.clear();
  }
}

std::set<uint32_t> Tap::captured() const {
  std::lock_guard lock(mutex_);
  std::set<uint32_t> out;
  for (auto& [index, source] : sources_)
    if (source.capture) out.insert(index);
  return out;
}

namespace {
// Uses _exit because a signal handler may not run destructors or exit handlers, which could wait
// on a lock the interrupted thread holds.
void on_sigterm(int) { ::_exit(0); }
}  // namespace

int run(platform::Facilities& facilities, const std::vector<std::string>& args) {
  auto excluded = exclusions(static_cast<int32_t>(::getpid()), args);
  auto connection = facilities.sound->connect("Mivona system audio");
  if (!connection) io::fail("couldn't create the system audio tap (is the sound server running?)");
  Tap tap(**connection, std::move(excluded));
  if (auto started = tap.start(); !started) io::fail(started.error().outer());

  // Standard input carries nothing but its end: what arrives is read and dropped.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Detached because the read can block indefinitely; the shared pointer keeps the flag valid if
  // the thread outlives run(). A read error other than EINTR counts as the end of input.
  std::thread([finished] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    finished->store(true);
  }).detach();
  ::signal(SIGTERM, on_sigterm);

  auto& clock = *facilities.clock;
  auto started_at = clock.now();
  while (!finished->load()) {
    clock.sleep_for(std::chrono::milliseconds(10));
    if (auto u = tap.update(); !u) io::fail(u.error().outer());
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - started_at);
    // Measured from the start rather than by counting sleeps, so late wake-ups don't add up.
    // Multiplying first keeps the fraction: 250,000 µs gives 4000 samples.
    auto due = static_cast<uint64_t>(elapsed.count()) * kRate / 1000000;
    auto samples = tap.take(due);
    // A reader that has gone ends the process through SIGPIPE, as with any writer.
    if (!samples.empty() && !io::write_all(STDOUT_FILENO, samples.data(), samples.size() * sizeof(float)))
      io::fail(fmt::format("couldn't write the samples: {}", std::strerror(errno)));
  }
  tap.stop();
  return 0;
}

}  // namespace helper::tap
