#include "core/helpers.hpp"

#include <signal.h>

#include <cstring>

#include "base/log.hpp"
#include "base/quitting.hpp"
#include "base/text.hpp"

namespace helpers {

using mivona::Error;
using mivona::Result;
using mivona::Status;

namespace {

auto logger() { return mivona::log::target("helpers"); }

constexpr size_t kErrorsKept = 64 * 1024;

// The last non-empty line of what the helper wrote on standard error: its failure line,
// which it writes last, after any warnings.
std::string failure_line(std::string_view errors) {
  errors = mivona::text::trim(errors);
  auto last = errors.rfind('\n');
  return std::string(mivona::text::trim(last == std::string_view::npos ? errors : errors.substr(last + 1)));
}

}  // namespace

Result<std::filesystem::path> path(platform::App& app, std::string_view name) {
  // The framework resolves the resource directory to the "resources" folder beside the
  // program (in the build tree, the build's own resources/ folder).
  std::filesystem::path dir = app.paths().resource_dir;
  if (dir.empty())
    return mivona::Error("the program's resource directory is unknown").context("couldn't find the helper programs");
  return dir / name;
}

Result<std::unique_ptr<AudioRun>> AudioRun::start(platform::App& app, std::vector<std::string> args,
                                                  std::chrono::milliseconds grace) {
  auto program = path(app, "mivona-audio");
  if (!program) return std::move(program).error().context("couldn't run the audio helper");
  auto child = process::Child::start(
      *program, args,
      {.in = process::Stdio::pipe, .out = process::Stdio::pipe, .err = process::Stdio::pipe, .grace = grace});
  if (!child) return std::move(child).error().context("couldn't run the audio helper");

  std::unique_ptr<AudioRun> run(new AudioRun);
  run->grace_ = grace;
  run->pid_ = child->pid();
  run->out_ = std::move(child->output());
  // Standard error is drained on a thread of its own, so that a helper with a lot to say
  // never stalls on it while the caller reads only the output.
  run->error_reader_ = std::thread(&AudioRun::read_errors, run.get(), std::move(child->error_output()));
  run->child_.emplace(std::move(*child));
  return run;
}

AudioRun::~AudioRun() {
  (void)stop();
  if (error_reader_.joinable()) error_reader_.join();
}

void AudioRun::read_errors(process::Fd fd) {
  std::string line;
  char buffer[4096];
  for (;;) {
    auto n = fd.read_some(buffer);
    if (!n || *n == 0) break;
    std::lock_guard l(errors_lock_);
    errors_.append(buffer, *n);
    if (errors_.size() > kErrorsKept) errors_.erase(0, errors_.size() - kErrorsKept);
    for (size_t i = 0; i < *n; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      if (auto t = mivona::text::trim(line); !t.empty()) logger()->warn("{}", t);
      line.clear();
    }
  }
  if (auto t = mivona::text::trim(line); !t.empty()) logger()->warn("{}", t);
}

Result<std::optional<std::string>> AudioRun::read_line() {
  char buffer[8192];
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return std::optional(std::move(line));
    }
    auto n = out_.read_some(buffer);
    if (!n) return std::move(n).error().context("couldn't read the audio helper's output");
    if (*n == 0) {
      if (pending_.empty()) return std::optional<std::string>();
      return std::optional(std::exchange(pending_, {}));
    }
    pending_.append(buffer, *n);
  }
}

Result<size_t> AudioRun::read_samples(std::span<float> out) {
  if (out.empty()) return size_t(0);
  std::vector<char> buffer(std::min<size_t>(out.size() * 4, 65536));
  while (pending_.size() < 4) {
    auto n = out_.read_some(buffer);
    if (!n) return std::move(n).error().context("couldn't read the audio helper's output");
    if (*n == 0) {
      pending_.clear();
      return size_t(0);
    }
    pending_.append(buffer.data(), *n);
  }
  // The helper writes little-endian floats; this program runs on little-endian machines.
  size_t count = std::min(out.size(), pending_.size() / 4);
  std::memcpy(out.data(), pending_.data(), count * 4);
  pending_.erase(0, count * 4);
  return count;
}

bool AudioRun::running() {
  std::lock_guard l(child_lock_);
  return child_ && !child_->try_wait();
}

Status AudioRun::outcome(const process::Exit& exit, bool stopping, bool killed) {
  if (error_reader_.joinable()) error_reader_.join();
  if (exit.success() || (stopping && !killed && exit.signal == SIGTERM)) return mivona::ok();
  if (killed) return mivona::err("the audio helper didn't stop within {} ms and was killed", grace_.count());
  std::string line = failure_line(errors());
  if (!line.empty()) return Error(line);
  return mivona::err("the audio helper ended with {}", exit.describe());
}

Status AudioRun::stop() { return end(true); }

// No signal before the grace is over: a tap writes out what it has captured once its input
// ends, and SIGTERM could cut that short.
Status AudioRun::finish() { return end(false); }

Status AudioRun::end(bool terminate) {
  std::lock_guard l(child_lock_);
  if (ended_) return *ended_;
  if (!child_) return mivona::ok();
  bool killed = false;
  process::Exit exit;
  if (auto done = child_->try_wait()) {
    exit = *done;
  } else {
    child_->input().close();
    if (terminate) child_->signal(SIGTERM);
    if (auto in_time = child_->wait_for(grace_)) {
      exit = *in_time;
    } else {
      exit = child_->kill();
      killed = true;
    }
  }
  ended_ = outcome(exit, true, killed);
  return *ended_;
}

Status AudioRun::wait() { return wait(std::chrono::hours(24 * 365)); }

Status AudioRun::wait(std::chrono::milliseconds limit) {
  std::lock_guard l(child_lock_);
  if (ended_) return *ended_;
  if (!child_) return mivona::ok();
  child_->input().close();
  if (auto in_time = child_->wait_for(limit, process::AtQuit::stop_waiting)) {
    ended_ = outcome(*in_time, false, false);
  } else if (mivona::quitting::begun()) {
    // The program is ending: the helper ends as at any other stop, and its work is not used.
    child_->signal(SIGTERM);
    bool killed = false;
    process::Exit exit;
    if (auto in_grace = child_->wait_for(grace_)) {
      exit = *in_grace;
    } else {
      exit = child_->kill();
      killed = true;
    }
    (void)outcome(exit, true, killed);
    ended_ = Error(std::string(kQuitting));
  } else {
    (void)child_->kill();
    if (error_reader_.joinable()) error_reader_.join();
    auto seconds = std::chrono::duration<double>(limit).count();
    ended_ = mivona::err("the audio helper didn't finish within {} s and was killed", seconds);
  }
  return *ended_;
}

std::string AudioRun::errors() {
  std::lock_guard l(errors_lock_);
  return errors_;
}

Status run_audio(platform::App& app, std::vector<std::string> args, std::optional<std::chrono::milliseconds> limit) {
  auto run = AudioRun::start(app, std::move(args));
  if (!run) return std::move(run).error();
  return limit ? (*run)->wait(*limit) : (*run)->wait();
}

}  // namespace helpers
