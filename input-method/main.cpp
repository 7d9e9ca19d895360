// MivonaIME: the input method through which the main program shows live dictation in the
// focused field of any application and commits the final text there. It runs as an IBus
// engine and serves the control socket on the same GLib loop, so everything happens on one
// thread.
//
//   MivonaIME --client <path of mivona-desktop>
//
// Only the program named by --client, running as our user, may use the control socket.
#include <glib.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "control_server.hpp"
#include "log.hpp"
#include "platform/client/ibus/ibus_engine.hpp"
#include "requests.hpp"

namespace {

std::filesystem::path own_program() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mivona_ime;
  openlog("MivonaIME", LOG_PID, LOG_USER);
  signal(SIGPIPE, SIG_IGN);

  std::filesystem::path client;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--client" && i + 1 < argc) client = argv[++i];
  }
  if (client.empty()) log("started without --client: nobody may use the control socket");

  const std::filesystem::path self = own_program();
  const std::filesystem::path dir = self.parent_path();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  ibus::GlibTimers timers;
  std::unique_ptr<ControlServer> server;
  ibus::Engines engines(timers, [&server](const mivona::Json& m) {
    if (server) server->broadcast(m);
  });

  // Without the socket the engine still serves as an input method; nobody can drive it.
  if (auto path = socket_path(std::getenv("XDG_RUNTIME_DIR")); !path) {
    log("no control socket: {}", path.error().full());
  } else {
    server = std::make_unique<ControlServer>(
        *path, [&engines](std::string_view line) { return handle_line(line, engines.active()); },
        [client](const Peer& peer) { return !client.empty() && runs_program(peer.pid, client); });
    if (auto started = server->start(); !started) {
      log("{}", started.error().full());
      // A second engine would register the same component twice: the running one stays.
      if (started.error().outer().rfind("another engine", 0) == 0) return 0;
      server.reset();
    }
  }

  auto quoted = [](const std::filesystem::path& p) {
    gchar* q = g_shell_quote(p.c_str());
    std::string s = q;
    g_free(q);
    return s;
  };
  std::string exec = quoted(self);
  if (!client.empty()) exec += " --client " + quoted(client);
  if (auto started = engines.start(dir / "mivona-ime.xml", dir / "mivona-ime.png", exec, loop); !started) {
    log("{}", started.error().full());
    return 1;
  }
  g_main_loop_run(loop);
  server.reset();
  g_main_loop_unref(loop);
  return 0;
}
