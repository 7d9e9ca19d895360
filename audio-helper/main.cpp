// mivona-audio: the main program's audio helper, one job per run, named by the first argument.
//   monitor                              which processes record from an input (monitor.hpp)
//   tap <exclude-pid>...                 what the machine plays, as raw samples (tap.hpp)
//   decode <input> <output.wav>          a media file's first audio track as a WAV (decode.hpp)
//   export <output.m4a> <input.wav>...   tracks mixed into one AAC file (export.hpp)
// Failures: one line "mivona-audio: <message>" on standard error and exit status 1 (io.hpp).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio-helper/decode.hpp"
#include "audio-helper/export.hpp"
#include "audio-helper/io.hpp"
#include "audio-helper/monitor.hpp"
#include "audio-helper/platform/facilities.hpp"
#include "audio-helper/tap.hpp"

namespace {

constexpr const char* kUsage =
    "usage: mivona-audio monitor | tap <exclude-pid>... | decode <input> <output.wav> | export <output.m4a> <input.wav>...";

// The helper works for the program that started it and ends with it: the parent's death sends
// SIGTERM (which every verb ends on). A parent that died before the request was made is seen
// by the parent id having changed since the start.
void end_with_parent() {
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  end_with_parent();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) helper::io::fail(kUsage);
  const std::string& verb = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());

  if (verb == "monitor") {
    auto facilities = helper::platform::linux_facilities();
    helper::monitor::run(facilities);
  }
  if (verb == "tap") {
    auto facilities = helper::platform::linux_facilities();
    return helper::tap::run(facilities, rest);
  }
  if (verb == "decode") {
    if (rest.size() != 2) helper::io::fail("usage: mivona-audio decode <input> <output.wav>");
    auto facilities = helper::platform::linux_facilities();
    if (auto s = helper::decode::decode(*facilities.media, rest[0], rest[1]); !s) helper::io::fail(s.error().outer());
    return 0;
  }
  if (verb == "export") {
    if (rest.size() < 2) helper::io::fail("usage: mivona-audio export <output.m4a> <input.wav>...");
    auto facilities = helper::platform::linux_facilities();
    std::vector<std::string> inputs(rest.begin() + 1, rest.end());
    if (auto s = helper::mix::export_tracks(*facilities.media, rest[0], inputs); !s) helper::io::fail(s.error().outer());
    return 0;
  }
  helper::io::fail(kUsage);
}
