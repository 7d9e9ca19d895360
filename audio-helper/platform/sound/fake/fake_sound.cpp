#include "audio-helper/platform/sound/fake/fake_sound.hpp"

#include <algorithm>

namespace helper::platform::sound::fake {

using mivona::Error;

class FakeCapture : public Capture {
 public:
  FakeCapture(std::shared_ptr<FakeServer> server, uint32_t index) : server_(std::move(server)), index_(index) {}
  ~FakeCapture() override {
    std::lock_guard lock(server_->mutex_);
    server_->captures_.erase(index_);
  }

 private:
  std::shared_ptr<FakeServer> server_;
  uint32_t index_;
};

class FakeConnection : public Connection {
 public:
  FakeConnection(std::shared_ptr<FakeServer> server, uint64_t generation)
      : server_(std::move(server)), generation_(generation) {}

  bool alive() override {
    std::lock_guard lock(server_->mutex_);
    return alive_locked();
  }
  mivona::Result<std::vector<Recorder>> recorders() override {
    std::lock_guard lock(server_->mutex_);
    if (!alive_locked()) return Error("Connection terminated");
    return server_->recorders_;
  }
  mivona::Status has_output() override {
    std::lock_guard lock(server_->mutex_);
    if (!alive_locked() || !server_->has_output_) return Error("no output device");
    return {};
  }
  mivona::Result<std::vector<Player>> players() override {
    std::lock_guard lock(server_->mutex_);
    if (!alive_locked()) return Error("Connection terminated");
    return server_->players_;
  }
  mivona::Status follow_players(std::function<void()> changed, std::function<void()> lost) override {
    std::lock_guard lock(server_->mutex_);
    if (!alive_locked() || server_->follow_fails_) return Error("Access denied");
    server_->followers_.emplace_back(std::move(changed), std::move(lost));
    return {};
  }
  mivona::Status follow_recorders(std::function<void()> changed, std::function<void()> lost) override {
    std::lock_guard lock(server_->mutex_);
    if (!alive_locked() || server_->follow_fails_) return Error("Access denied");
    server_->recorder_followers_.emplace_back(std::move(changed), std::move(lost));
    return {};
  }
  mivona::Result<std::unique_ptr<Capture>> capture(uint32_t index, SamplesCallback samples,
                                                   EndedCallback ended) override {
    std::lock_guard lock(server_->mutex_);
    if (!alive_locked()) return Error("Connection terminated");
    auto& f = server_->failing_;
    if (std::find(f.begin(), f.end(), index) != f.end()) return Error("No such entity");
    auto& p = server_->players_;
    if (std::none_of(p.begin(), p.end(), [&](auto& x) { return x.index == index; })) return Error("the stream is gone");
    server_->captures_[index] = {std::move(samples), std::move(ended)};
    return std::unique_ptr<Capture>(std::make_unique<FakeCapture>(server_, index));
  }

 private:
  bool alive_locked() const { return generation_ == server_->generation_; }
  std::shared_ptr<FakeServer> server_;
  uint64_t generation_;
};

mivona::Result<std::unique_ptr<Connection>> FakeServer::connect(const std::string&) {
  std::lock_guard lock(mutex_);
  if (down_) return Error("Connection refused");
  ++connections_;
  return std::unique_ptr<Connection>(std::make_unique<FakeConnection>(shared_from_this(), generation_));
}

void FakeServer::set_recorders(std::vector<Recorder> r) {
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard lock(mutex_);
    recorders_ = std::move(r);
    for (auto& f : recorder_followers_) tell.push_back(f.first);
  }
  for (auto& t : tell) t();
}

void FakeServer::set_players(std::vector<Player> p) {
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard lock(mutex_);
    players_ = std::move(p);
    for (auto& f : followers_) tell.push_back(f.first);
  }
  for (auto& t : tell) t();
}

void FakeServer::set_has_output(bool yes) {
  std::lock_guard lock(mutex_);
  has_output_ = yes;
}

void FakeServer::set_down(bool down, bool drop) {
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard lock(mutex_);
    down_ = down;
    if (down && drop) {
      ++generation_;
      for (auto& f : followers_) tell.push_back(f.second);
      for (auto& f : recorder_followers_) tell.push_back(f.second);
      followers_.clear();
      recorder_followers_.clear();
    }
  }
  for (auto& t : tell) t();
}

void FakeServer::fail_capture(uint32_t index) {
  std::lock_guard lock(mutex_);
  failing_.push_back(index);
}

void FakeServer::fail_follow(bool yes) {
  std::lock_guard lock(mutex_);
  follow_fails_ = yes;
}

void FakeServer::play(uint32_t index, const std::vector<float>& samples) {
  SamplesCallback cb;
  {
    std::lock_guard lock(mutex_);
    auto it = captures_.find(index);
    if (it == captures_.end()) return;
    cb = it->second.samples;
  }
  cb(samples.data(), samples.size());
}

void FakeServer::end_capture(uint32_t index) {
  EndedCallback cb;
  {
    std::lock_guard lock(mutex_);
    auto it = captures_.find(index);
    if (it == captures_.end()) return;
    cb = it->second.ended;
  }
  cb("Connection terminated");
}

std::vector<uint32_t> FakeServer::capturing() {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> out;
  for (auto& [index, open] : captures_) out.push_back(index);
  return out;
}

size_t FakeServer::connections_made() {
  std::lock_guard lock(mutex_);
  return connections_;
}

}  // namespace helper::platform::sound::fake
