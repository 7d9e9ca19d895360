/*
 * Serves requests, one per line, on a Unix socket from a GLib main context. start() claims the
 * path and attaches a source that accepts peers; each admitted peer gets a source of its own,
 * through which read_from() gathers bytes, hands complete lines to the handler and sends back the
 * replies. Connections live in a map keyed by descriptor, and drop() is the one way out of it. A
 * handler may run the loop and so change that map, which is why a connection is looked up again
 * after each call instead of being held by pointer.
 */
#include "control_server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "log.hpp"
#include "requests.hpp"

namespace mivona_ime {

using mivona::Error;

struct ControlServer::Connection {
  uint64_t serial = 0;  // tells this connection from a later one on the same descriptor
  GSource* source = nullptr;
  std::string buffer;  // received bytes not yet ending in a newline
};

mivona::Result<std::filesystem::path> socket_path(const char* runtime_dir) {
  if (!runtime_dir || !*runtime_dir)
    return Error("XDG_RUNTIME_DIR isn't set, so there is no private place for the control socket");
  struct stat st {};
  if (stat(runtime_dir, &st) != 0) return Error::from_errno(errno, fmt::format("reading {}", runtime_dir));
  // Mask 022 is write access for group and others: 0700 and 0755 pass, 0775 is refused. The owner
  // must be the effective user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    return mivona::err("{} isn't a private directory of this user", runtime_dir);
  std::filesystem::path path = std::filesystem::path(runtime_dir) / std::string(kSocketName);
  // A path of exactly the array's size is refused too, as the closing null byte needs a place.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return mivona::err("the socket path {} is too long for a socket address", path.native());
  return path;
}

mivona::Result<Peer> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::from_errno(errno, "reading the peer");
  return Peer{cred.pid, cred.uid};
}

// stat() follows the /proc link to the file being run, so the comparison holds whatever path the
// program was started by. A process that is gone or can't be read counts as no match.
bool runs_program(pid_t pid, const std::filesystem::path& program) {
  struct stat exe {}, want {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (pid <= 0 || stat(link.c_str(), &exe) != 0 || stat(program.c_str(), &want) != 0) return false;
  return exe.st_dev == want.st_dev && exe.st_ino == want.st_ino;
}

ControlServer::ControlServer(std::filesystem::path path, Handler handler, Admit admit, GMainContext* context)
    : path_(std::move(path)), handler_(std::move(handler)), admit_(std::move(admit)), context_(context) {}

// Sources go before their descriptors are closed. The socket file itself stays, and a later
// start() finds that nobody answers on it and removes it.
ControlServer::~ControlServer() {
  while (!connections_.empty()) drop(connections_.begin()->first);
  if (listen_source_) {
    g_source_destroy(listen_source_);
    g_source_unref(listen_source_);
  }
  if (listener_ >= 0) close(listener_);
}

mivona::Status ControlServer::start() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.native().size() >= sizeof addr.sun_path)
    return mivona::err("the socket path {} is too long for a socket address", path_.native());
  std::memcpy(addr.sun_path, path_.c_str(), path_.native().size());

  // A file in the way is removed only when it is a socket of ours that nobody answers on:
  // never another user's file, and never a running engine's socket.
  struct stat st {};
  // lstat() looks at a symbolic link itself, so a link in the way is refused instead of being
  // followed to a socket elsewhere.
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
      return mivona::err("{} is in the way and isn't a socket of ours", path_.native());
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool answers = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (answers) return mivona::err("another engine already serves {}", path_.native());
    if (unlink(path_.c_str()) != 0 && errno != ENOENT)
      return Error::from_errno(errno, fmt::format("removing the stale socket {}", path_.native()));
  } else if (errno != ENOENT) {
    return Error::from_errno(errno, fmt::format("reading {}", path_.native()));
  }

  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) return Error::from_errno(errno, "socket failed");
  // The socket file is made under umask 077: no moment in which another user could open it.
  mode_t old_mask = umask(077);
  int bound = bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  umask(old_mask);
  if (bound != 0 || listen(listener_, 4) != 0) {
    Error e = Error::from_errno(bound != 0 ? bind_errno : errno, "couldn't listen on " + path_.native());
    close(listener_);
    listener_ = -1;
    return e;
  }
  chmod(path_.c_str(), 0600);
  listen_source_ = g_unix_fd_source_new(listener_, G_IO_IN);
  // The source gets a bare pointer to the server and doesn't keep it alive; the destructor
  // destroys the source, so the callback can't run on a dead server.
  g_source_set_callback(listen_source_, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer self) -> gboolean {
                          static_cast<ControlServer*>(self)->accept_one();
                          return G_SOURCE_CONTINUE;
                        }),
                        this, nullptr);
  g_source_attach(listen_source_, context_);
  return mivona::ok();
}

void ControlServer::accept_one() {
  int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // the next readable event tries again
  auto peer = peer_of(fd);
  if (!peer || peer->uid != geteuid() || !admit_(*peer)) {
    log("refused a connection from {}", peer ? fmt::format("process {} of user {}", peer->pid, peer->uid)
                                             : peer.error().full());
    close(fd);
    return;
  }
  auto c = std::make_unique<Connection>();
  c->serial = ++serials_;
  c->source = g_unix_fd_source_new(fd, G_IO_IN);
  struct Ctx {
    ControlServer* server;
    int fd;
  };
  // The callback gets the descriptor, not the Connection, so read_from() looks it up afresh. GLib
  // frees the Ctx through the last argument once the source is destroyed.
  g_source_set_callback(c->source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer p) -> gboolean {
                          auto* ctx = static_cast<Ctx*>(p);
                          ctx->server->read_from(ctx->fd);
                          return G_SOURCE_CONTINUE;
                        }),
                        new Ctx{this, fd}, [](gpointer p) { delete static_cast<Ctx*>(p); });
  g_source_attach(c->source, context_);
  connections_[fd] = std::move(c);
}

void ControlServer::read_from(int fd) {
  char chunk[65536];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    drop(fd);
    return;
  }
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  it->second->buffer.append(chunk, size_t(n));
  for (;;) {
    it = connections_.find(fd);
    if (it == connections_.end()) return;  // dropped while handling a line
    std::string& buffer = it->second->buffer;
    size_t newline = buffer.find('\n');
    if (newline == std::string::npos) {
      // The limit also holds before a newline comes, or a peer could make the buffer grow without
      // end. Exactly 1048576 bytes are still allowed.
      if (buffer.size() > kLineCap) {
        log("closed a connection whose line passed {} bytes", kLineCap);
        drop(fd);
      }
      return;
    }
    if (newline > kLineCap) {
      log("closed a connection whose line passed {} bytes", kLineCap);
      drop(fd);
      return;
    }
    // The line is copied and taken out first, as the buffer may be gone once the handler returns.
    std::string line = buffer.substr(0, newline);
    buffer.erase(0, newline + 1);
    // A commit runs the loop for a moment: the connection may be dropped meanwhile, and its
    // descriptor taken by a new one, which must not get this reply.
    const uint64_t serial = it->second->serial;
    std::string reply = handler_(line);
    it = connections_.find(fd);
    if (it == connections_.end() || it->second->serial != serial) return;
    if (!send_line(fd, reply)) {
      drop(fd);
      return;
    }
  }
}

// One send, never waiting: a peer whose socket buffer is full has stopped reading, and the
// engine must not stall every application's keyboard for it.
bool ControlServer::send_line(int fd, const std::string& line) {
  std::string bytes = line + "\n";
  // MSG_NOSIGNAL turns a peer that has gone into an error return, where SIGPIPE would by default
  // end the process. A line sent only in part counts as failed too, since its rest would be
  // missing and the next line would run into it.
  ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == ssize_t(bytes.size())) return true;
  log("dropped a connection that doesn't read its replies");
  return false;
}

void ControlServer::broadcast(const mivona::Json& message) {
  std::string line = to_line(message);
  if (line.empty()) return;
  // drop() erases from the map, which would break the loop over it, so the failed descriptors are
  // collected first.
  std::vector<int> failed;
  for (auto& [fd, c] : connections_)
    if (!send_line(fd, line)) failed.push_back(fd);
  for (int fd : failed) drop(fd);
}

// The source goes before close(), so the loop doesn't poll a closed descriptor or one already
// given to a new connection. A descriptor that isn't in the map is ignored.
void ControlServer::drop(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  g_source_destroy(it->second->source);
  g_source_unref(it->second->source);
  connections_.erase(it);
  close(fd);
}

}  // namespace mivona_ime
