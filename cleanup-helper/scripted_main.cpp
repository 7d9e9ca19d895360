// mivona-cleanup-scripted: the clean-up helper with the scripted model in place of the
// system's, for tests only (never installed). The script is the JSON file named by
// MIVONA_CLEANUP_SCRIPT (platform/model/fake/scripted_model.hpp describes it). Tests that
// start the helper through the main program put this program in its place. Each request
// read is noted in the journal with its id, its op and the process id.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/model/fake/scripted_model.hpp"
#include "requests.hpp"
#include "work.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const char* script = std::getenv("MIVONA_CLEANUP_SCRIPT");
  if (!script) {
    std::fprintf(stderr, "mivona-cleanup-scripted: MIVONA_CLEANUP_SCRIPT names no script\n");
    return 2;
  }
  auto model = cleanup_helper::model::ScriptedModel::from_file(script);
  if (!model) {
    std::fprintf(stderr, "mivona-cleanup-scripted: %s\n", model.error().full().c_str());
    return 2;
  }
  cleanup_helper::Work work(**model);
  auto& scripted = **model;
  return cleanup_helper::serve(STDIN_FILENO, STDOUT_FILENO, [&](const cleanup_helper::Request& r) {
    // Which process read which request: tests see ids, order and restarts.
    scripted.record({{"event", "request"}, {"id", r.id}, {"op", r.op}, {"pid", ::getpid()}});
    return work.handle(r);
  });
}
