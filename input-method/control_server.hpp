// The control socket: a Unix stream socket in the user's runtime directory through which the
// main program drives the engine, one JSON object per line each way, on the engine's GLib loop.
//
// This is the engine's boundary with the rest of the system, so it is strict: the socket is
// made only in $XDG_RUNTIME_DIR (a directory of ours), under umask 077 and mode 0600; a path
// that doesn't fit a socket address is refused, never cut; a file in the way is removed only
// when it is a stale socket of ours. Each peer must run as our user and be the one program
// allowed to drive the engine. Sockets never block: a line longer than 1 MiB closes its
// connection, and so does a peer that stops reading its replies, so the keyboard of every
// application keeps working whatever a peer does.
//
// Threads: the thread that runs the given main context; everything happens there.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace mivona_ime {

inline constexpr std::string_view kSocketName = "io.mivona.ime.sock";
inline constexpr size_t kLineCap = size_t(1) << 20;

// The socket's path in `runtime_dir` (the value of XDG_RUNTIME_DIR). Fails when it is unset,
// not a directory, not ours or writable by others, or when the path doesn't fit a socket
// address.
mivona::Result<std::filesystem::path> socket_path(const char* runtime_dir);

// The credentials of a connected peer.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};
mivona::Result<Peer> peer_of(int fd);

// Whether process `pid` runs `program` (the same file, by device and inode).
bool runs_program(pid_t pid, const std::filesystem::path& program);

class ControlServer {
 public:
  // Answers one request line with one reply line (both without their newline).
  using Handler = std::function<std::string(std::string_view line)>;
  // Decides whether a peer of our own user may talk to the engine.
  using Admit = std::function<bool(const Peer&)>;

  // `context`: the main context to serve on; null means the default one.
  ControlServer(std::filesystem::path path, Handler handler, Admit admit, GMainContext* context = nullptr);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds and listens. Fails when another process already answers on the path.
  mivona::Status start();
  // Sends the message to every connection.
  void broadcast(const mivona::Json& message);
  size_t connections() const { return connections_.size(); }

 private:
  struct Connection;
  void accept_one();
  void read_from(int fd);
  bool send_line(int fd, const std::string& line);
  void drop(int fd);

  std::filesystem::path path_;
  Handler handler_;
  Admit admit_;
  GMainContext* context_;
  int listener_ = -1;
  GSource* listen_source_ = nullptr;
  std::map<int, std::unique_ptr<Connection>> connections_;
  uint64_t serials_ = 0;
};

}  // namespace mivona_ime
