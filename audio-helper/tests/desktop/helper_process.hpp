// Running the real mivona-audio (and the sound server's own tools) from the tests: by absolute
// path with an argument vector, pipes for its standard streams, stopped by its process id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace helper_test {

inline const std::string kHelper = MIVONA_AUDIO_HELPER;
inline const std::string kFixtureMaker = MIVONA_AUDIO_FIXTURE_MAKER;

// The first of `names` found in the usual program folders, as an absolute path.
inline std::string program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "/usr/bin/" + name;
}

// Polls `done` every 20 ms until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Ran {
  int status;
  std::string out, err;
};

// A child process with its standard input, output and error piped; output and error are
// collected by threads of their own. The destructor kills it (by its id) if it still runs.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_reader_ = std::thread([this, fd = out[0]] { collect(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { collect(fd, err_); });
  }
  ~Child() {
    close_input();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Exit status, or 128 + the signal that ended it.
  int wait() {
    if (status_) return *status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }
  // Waits up to `limit` for the end; nothing when it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    if (status_) return status_;
    bool ended = eventually(
        [&] {
          int st = 0;
          pid_t r = ::waitpid(pid_, &st, WNOHANG);
          if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return r == pid_;
        },
        limit);
    return ended ? status_ : std::nullopt;
  }
  // Waits for the end and for both pipes to be read to their end.
  Ran finish();

  std::string out() {
    std::lock_guard l(m_);
    return out_;
  }
  std::string err() {
    std::lock_guard l(m_);
    return err_;
  }
  // Waits until standard output's text satisfies `pred`.
  template <class F>
  bool out_until(F pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return pred(out()); }, limit);
  }

 private:
  void collect(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard l(m_);
      into.append(buf, size_t(n));
    }
    ::close(fd);
  }
  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
  std::mutex m_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};


inline Ran Child::finish() {
  int status = wait();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return Ran{status, out(), err()};
}

// Runs a program to its end.
inline Ran run(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
  Child c(std::move(argv), std::move(extra_env));
  c.close_input();
  return c.finish();
}

// The strength of a tone in samples: Goertzel's power at `hz`, scaled so that a sine of
// amplitude a gives about a².
inline double tone_power(const float* s, size_t n, double hz, double rate = 16000) {
  double k = 2 * std::cos(2 * M_PI * hz / rate), s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return power / (double(n) * n / 4);
}

}  // namespace helper_test
