// Child processes: the one way the core starts another program. A program is named by its
// absolute path and gets an argument vector; no shell ever reads a command line, and no
// process is ever found or stopped by name. Each standard stream is inherited, the null
// device, a pipe, or (standard error) a file appended to.
//
//   auto child = process::Child::start(path, {"tap", "1234"}, {.in = process::Stdio::pipe,
//                                                              .out = process::Stdio::pipe});
//   child->output().read_some(buffer);           // the child's standard output
//   process::Exit how = child->stop();           // end of input and SIGTERM, then SIGKILL
//
//   auto done = process::run(path, {"export", out, in}, {.out = Stdio::pipe, .err = Stdio::pipe});
//   if (done && done->exit.success()) ...        // both outputs collected, never deadlocks
//
// What a child gets:
// - only descriptors 0, 1 and 2: every other one is closed in the child, whatever the flags
//   it was opened with; the pipes' parent ends are close-on-exec;
// - every signal at its default disposition and an empty signal mask. This program ignores
//   SIGPIPE (from the first start on, so that a write to a child that has gone fails with
//   EPIPE instead of ending the program); a child must not inherit that.
// - no parent-death signal: posix_spawn cannot set one. A helper program that must not
//   outlive this one sets it itself first thing (prctl(PR_SET_PDEATHSIG, SIGTERM)), then
//   checks getppid() against the parent it was started by and ends at once when that parent
//   is already gone. The audio helper does so. The kernel sends that signal when the
//   *thread* that started the child ends, not the process: start a long-running helper from
//   a thread that lives as long as the helper should (the runtime's threads, the main thread),
//   never from a short-lived worker.
//
// Every child is reaped exactly once, on every path: by wait, stop, kill or the destructor
// (which stops it like stop() with the grace it was started with). Its process id is
// signalled only before it is reaped, so a signal can never reach a reused id.
//
// A Child is used by one thread at a time; its pipes (Fd) can be moved to other threads, each
// used by one thread at a time. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace process {

using namespace std::chrono_literals;

// One owned descriptor, closed by the destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release();
  void close();

  // Reads what is there, up to buffer.size() bytes, waiting for at least one; 0 at end of
  // file. Interrupted reads are retried.
  mivona::Result<size_t> read_some(std::span<char> buffer);
  // Reads to end of file.
  mivona::Result<std::string> read_all();
  // Writes all of it (EPIPE when the reader has gone).
  mivona::Status write_all(std::string_view bytes);

 private:
  int fd_ = -1;
};

enum class Stdio { inherit, null, pipe, append };

struct Options {
  Stdio in = Stdio::null;
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;
  // The file standard error is appended to with Stdio::append (created 0600).
  std::filesystem::path err_file;
  // The child's whole environment ("NAME=value"); none: this program's.
  std::optional<std::vector<std::string>> env;
  // How long the destructor waits for a child it stops (see Child::stop).
  std::chrono::milliseconds grace = 2s;
};

// Whether a wait ends early when the program begins to quit (base/quitting.hpp): a wait for a
// child's work does; the grace a child is given to end does not, so that a child stopped at
// the program's end gets the same ending as at any other stop.
enum class AtQuit { keep_waiting, stop_waiting };

// How a child ended: an exit status, or the signal that ended it.
struct Exit {
  int code = 0;
  int signal = 0;

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 1", "signal 9".
  std::string describe() const;
  static Exit from_wait_status(int status);
};

class Child {
 public:
  // Starts `program` (an absolute path, refused otherwise) with `args` after argv[0], which is
  // the path itself. Fails with the system's text when the program can't be started (missing,
  // not executable); a started child's own failures show in its exit.
  static mivona::Result<Child> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const Options& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent ends of the pipes asked for; invalid when not a pipe or moved away.
  Fd& input() { return in_; }
  Fd& output() { return out_; }
  Fd& error_output() { return err_; }

  // How it ended, without waiting: none while it runs.
  std::optional<Exit> try_wait();
  // Waits for it to end, without a limit.
  Exit wait();
  // Waits up to `limit` (or until the program begins to quit, with AtQuit::stop_waiting):
  // none when it still runs then.
  std::optional<Exit> wait_for(std::chrono::milliseconds limit, AtQuit at_quit = AtQuit::keep_waiting);
  // Ends it: closes its standard input and sends SIGTERM, waits up to `grace`, then sends
  // SIGKILL. Answers how it ended; it is reaped either way.
  Exit stop(std::chrono::milliseconds grace = 2s);
  // SIGKILL now, then reaped.
  Exit kill();
  // Sends a signal while it runs; false once it has been reaped.
  bool signal(int sig);

 private:
  Child() = default;
  void reaped(int status);

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child has ended, when the kernel offers it
  std::optional<Exit> exit_;
  std::chrono::milliseconds grace_ = 2s;
  Fd in_, out_, err_;
};

// A finished run: how it ended and what it wrote to the piped outputs.
struct Output {
  Exit exit;
  std::string out;
  std::string err;
  bool timed_out = false;  // stopped because `limit` passed
};

// Starts the program, writes `input` to its standard input when that is a pipe (then closes
// it), collects piped standard output and error together so that neither can fill up and stall
// the child, and waits for it to end. With a `limit`, a child still running then is stopped
// (Child::stop with 2 s of grace), and so is one still running when the program begins to
// quit (`timed_out` then too). Fails only when it can't be started.
mivona::Result<Output> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const Options& options = {}, std::string_view input = {},
                           std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace process
