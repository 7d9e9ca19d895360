// mivona-cleanup: answers the main program's clean-up, title, prewarm and status requests,
// one JSON line each, with the on-device language model. No arguments; ends with status 0
// when its standard input closes.
#include <unistd.h>

#include <csignal>

#include "platform/model/linux/no_model.hpp"
#include "requests.hpp"
#include "work.hpp"

int main() {
  // A reader that went away shows as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto model = cleanup_helper::model::system_model();
  cleanup_helper::Work work(*model);
  return cleanup_helper::serve(STDIN_FILENO, STDOUT_FILENO,
                               [&work](const cleanup_helper::Request& r) { return work.handle(r); });
}
