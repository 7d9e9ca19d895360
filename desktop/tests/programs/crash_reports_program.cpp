// A program that the crash-report tests start, with the crash-report client set up as the real
// program sets it up (analytics::imp), but with a report address and an outbox of the test's:
//
//   crash_reports_program crash segv|abort|throw <dsn> <outbox>   dies with sharing on
//   crash_reports_program crash-unshared segv <dsn> <outbox>       dies with sharing off
//   crash_reports_program start on|off <dsn> <outbox>             the next start: sends or drops
//                                                                  the waiting crashes, then exits
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/analytics.hpp"
#include "core/crash_reports.hpp"

namespace {

[[gnu::noinline]] void write_through(volatile int* p) { *p = 1; }

[[noreturn]] void die(const std::string& how) {
  if (how == "segv") {
    write_through(nullptr);
  } else if (how == "abort") {
    std::abort();
  } else if (how == "throw") {
    const char* home = std::getenv("HOME");
    // Thrown on a thread of its own, as a task that fails would.
    std::thread([home] { throw std::runtime_error(std::string("couldn't open ") + (home ? home : "") + "/Documents/a.m4a"); })
        .join();
  }
  std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string verb = argv[1], arg = argv[2];
  analytics::imp::CrashReportSettings settings{argv[3], argv[4]};
  auto guard = analytics::imp::init_crash_reports(settings);
  if (verb == "crash" || verb == "crash-unshared") {
    analytics::SHARING = verb == "crash";
    die(arg);
  }
  if (verb == "start") {
    analytics::imp::start_sharing(arg == "on");
    crash_reports::flush();
    return 0;
  }
  return 2;
}
