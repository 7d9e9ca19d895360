#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/quitting.hpp"

extern char** environ;

namespace process {

using mivona::Error;
using mivona::Result;
using mivona::Status;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> Fd::read_some(std::span<char> buffer) {
  if (fd_ < 0) return Error("the pipe is closed");
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return Error::from_errno(errno, "couldn't read from the pipe");
  }
}

Result<std::string> Fd::read_all() {
  std::string all;
  char buffer[16384];
  for (;;) {
    auto n = read_some(buffer);
    if (!n) return std::move(n).error();
    if (*n == 0) return all;
    all.append(buffer, *n);
  }
}

Status Fd::write_all(std::string_view bytes) {
  if (fd_ < 0) return Error("the pipe is closed");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, "couldn't write to the pipe");
    }
    bytes.remove_prefix(size_t(n));
  }
  return mivona::ok();
}

std::string Exit::describe() const {
  if (signal) return fmt::format("signal {}", signal);
  return fmt::format("exit status {}", code);
}

Exit Exit::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return Exit{0, WTERMSIG(status)};
  if (WIFEXITED(status)) return Exit{WEXITSTATUS(status), 0};
  return Exit{-1, 0};
}

namespace {

// A write to a pipe whose child has gone must fail with EPIPE, not end this program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// A pipe whose two ends are close-on-exec and above the standard descriptors, so that
// moving the child's end onto 0, 1 or 2 is always a real dup2 (which clears close-on-exec).
Status make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno, "couldn't make a pipe");
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error::from_errno(errno, "couldn't make a pipe");
    end = Fd(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return mivona::ok();
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<Child> Child::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const Options& options) {
  auto context = fmt::format("couldn't start {}", program.string());
  if (!program.is_absolute()) return Error(fmt::format("not an absolute path: {}", program.string())).context(context);
  if (options.in == Stdio::append || options.out == Stdio::append)
    return Error("only standard error can be appended to a file").context(context);
  ignore_sigpipe();

  Child child;
  child.grace_ = options.grace;
  SpawnSetup setup;
  Fd child_ends[3];  // closed in this process once the child has its copies
  struct Stream {
    Stdio how;
    int target;
    Fd* parent_end;
  };
  Stream streams[3] = {{options.in, 0, &child.in_}, {options.out, 1, &child.out_}, {options.err, 2, &child.err_}};
  for (auto& s : streams) {
    switch (s.how) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        posix_spawn_file_actions_addopen(&setup.actions, s.target, "/dev/null", s.target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::pipe: {
        Fd& mine = *s.parent_end;
        Fd& theirs = child_ends[s.target];
        MIVONA_TRY_CTX(s.target == 0 ? make_pipe(theirs, mine) : make_pipe(mine, theirs), context);
        posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), s.target);
        break;
      }
      case Stdio::append:
        posix_spawn_file_actions_addopen(&setup.actions, s.target, options.err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        break;
    }
  }
  // Descriptors that some library opened without close-on-exec never reach the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string path = program.string();
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    env_text = *options.env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return Error::from_errno(rc, context);
  child.pid_ = pid;
  // Without pidfds (older kernels) waits with a limit poll the child's status instead. The
  // system call directly: Debian 12's header declares its wrapper without C linkage.
  child.pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      exit_(other.exit_),
      grace_(other.grace_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  // A child blocked writing to us sees its pipe gone at once.
  out_.close();
  err_.close();
  if (pid_ > 0 && !exit_) stop(grace_);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

void Child::reaped(int status) {
  exit_ = Exit::from_wait_status(status);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

std::optional<Exit> Child::try_wait() {
  if (exit_ || pid_ <= 0) return exit_;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped(status);
  } else if (r < 0) {
    // Reaped elsewhere (only possible if someone waits for any child): it has ended, and
    // its status is lost.
    exit_ = Exit{-1, 0};
  }
  return exit_;
}

Exit Child::wait() {
  if (exit_ || pid_ <= 0) return exit_.value_or(Exit{-1, 0});
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r == pid_)
    reaped(status);
  else
    exit_ = Exit{-1, 0};
  return *exit_;
}

std::optional<Exit> Child::wait_for(std::chrono::milliseconds limit, AtQuit at_quit) {
  const bool wakes = at_quit == AtQuit::stop_waiting;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto e = try_wait()) return e;
    if (wakes && mivona::quitting::begun()) return std::nullopt;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    const int quit_fd = wakes ? mivona::quitting::descriptor() : -1;
    if (pidfd_ >= 0) {
      pollfd p[2] = {{pidfd_, POLLIN, 0}, {quit_fd, POLLIN, 0}};
      ::poll(p, quit_fd >= 0 ? 2 : 1, int(std::min<int64_t>(left.count(), 60'000)));
    } else {
      // Without a process descriptor: short naps (not on the program's clock, which a grace
      // wait must not see cut short at the end).
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Exit Child::stop(std::chrono::milliseconds grace) {
  if (auto e = try_wait()) return *e;
  in_.close();
  signal(SIGTERM);
  if (auto e = wait_for(grace)) return *e;
  return kill();
}

Exit Child::kill() {
  if (auto e = try_wait()) return *e;
  signal(SIGKILL);
  return wait();
}

bool Child::signal(int sig) {
  // Until it is reaped its id can't be reused, so this reaches our child and no other.
  if (pid_ <= 0 || exit_) return false;
  return ::kill(pid_, sig) == 0;
}

Result<Output> run(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options,
                   std::string_view input, std::optional<std::chrono::milliseconds> limit) {
  auto started = Child::start(program, args, options);
  if (!started) return std::move(started).error();
  Child& child = *started;
  Output output;

  struct Channel {
    Fd* fd;
    std::string* sink;  // null: the input
  };
  std::vector<Channel> open;
  if (child.input().valid()) open.push_back({&child.input(), nullptr});
  if (child.output().valid()) open.push_back({&child.output(), &output.out});
  if (child.error_output().valid()) open.push_back({&child.error_output(), &output.err});
  for (auto& c : open) ::fcntl(c.fd->get(), F_SETFL, ::fcntl(c.fd->get(), F_GETFL) | O_NONBLOCK);
  if (input.empty() && child.input().valid()) {
    child.input().close();
    open.erase(open.begin());
  }

  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(0ms);  // read only with a limit
  const int quit_fd = mivona::quitting::descriptor();
  char buffer[65536];
  while (!open.empty()) {
    if (mivona::quitting::begun()) {
      output.timed_out = true;
      break;
    }
    std::vector<pollfd> polls;
    for (auto& c : open) polls.push_back({c.fd->get(), short(c.sink ? POLLIN : POLLOUT), 0});
    int timeout = quit_fd >= 0 ? -1 : 100;
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        output.timed_out = true;
        break;
      }
      timeout = int(std::min<int64_t>(left.count(), timeout < 0 ? 60'000 : timeout));
    }
    const size_t watched = polls.size();
    if (quit_fd >= 0) polls.push_back({quit_fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) break;
    for (size_t i = watched; i-- > 0;) {
      if (!polls[i].revents) continue;
      Channel& c = open[i];
      bool done = false;
      if (c.sink) {
        ssize_t n = ::read(c.fd->get(), buffer, sizeof buffer);
        if (n > 0) c.sink->append(buffer, size_t(n));
        done = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
      } else {
        ssize_t n = ::write(c.fd->get(), input.data(), input.size());
        if (n > 0) input.remove_prefix(size_t(n));
        // A child that stopped reading (EPIPE) simply gets no more.
        done = input.empty() || (n < 0 && errno != EINTR && errno != EAGAIN);
      }
      if (done) {
        c.fd->close();
        open.erase(open.begin() + long(i));
      }
    }
  }
  // A child may outlive its pipes (or have none): its end is waited for within what is left
  // of the limit, and only until the program begins to quit.
  if (!output.timed_out) {
    std::optional<Exit> ended;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ended = child.wait_for(std::max(left, 0ms), AtQuit::stop_waiting);
    } else {
      while (!(ended = child.wait_for(std::chrono::hours(1), AtQuit::stop_waiting)) && !mivona::quitting::begun()) {
      }
    }
    if (ended) output.exit = *ended;
    output.timed_out = !ended;
  }
  if (output.timed_out) output.exit = child.stop();
  return output;
}

}  // namespace process
