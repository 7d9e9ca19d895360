/*
 * Exercises the control server over real Unix sockets, with the test process as both server and
 * client. Each test gets a fresh directory and a ServerLoop, which runs the server's GLib loop on
 * a second thread while the test body does blocking socket calls. The body reaches into the
 * running server only through on_loop, so that server state is read on the thread that changes it.
 * Most handlers just echo with a "re:" prefix, which makes order and delivery visible in the
 * reply.
 */
#include "control_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace mivona_ime {
namespace {

namespace fs = std::filesystem;

// A private 0700 directory standing for $XDG_RUNTIME_DIR.
struct RuntimeDir {
  fs::path dir;
  RuntimeDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char templ[] = "/tmp/mivona-ime-test.XXXXXX";
    dir = mkdtemp(templ);
  }
  ~RuntimeDir() { fs::remove_all(dir); }
};

// The server on a main context of its own, run by a thread of its own as the engine's loop.
struct ServerLoop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::unique_ptr<ControlServer> server;
  std::thread thread;

  ServerLoop(fs::path path, ControlServer::Handler handler, ControlServer::Admit admit) {
    server = std::make_unique<ControlServer>(std::move(path), std::move(handler), std::move(admit), context);
  }
  mivona::Status start() {
    auto started = server->start();
    // The thread exists only after a successful start; the destructor relies on joinable() to tell
    // the two cases apart.
    if (started) thread = std::thread([this] { g_main_loop_run(loop); });
    return started;
  }
  // Runs f on the loop's thread and waits for it.
  template <class F>
  auto on_loop(F f) {
    // Only the task's address crosses to the callback, so this frame has to stay until the task
    // has run; result.get() is what holds it here, and it also carries f's value back.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    g_main_context_invoke(context, +[](gpointer t) -> gboolean {
      (*static_cast<decltype(&task)>(t))();
      return G_SOURCE_REMOVE;
    }, &task);
    return result.get();
  }
  // The loop is stopped and its thread joined before the server goes, so no callback runs while it
  // is being destroyed. The explicit reset matters because members are destroyed after this body,
  // when the loop and context references are already given up.
  ~ServerLoop() {
    if (thread.joinable()) {
      on_loop([this] { g_main_loop_quit(loop); return 0; });
      thread.join();
    }
    server.reset();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

// The tests connect from their own process, so the peer's program and /proc/self/exe are the same
// file and the peer is admitted.
bool same_program(const Peer& peer) { return runs_program(peer.pid, "/proc/self/exe"); }
std::string echo(std::string_view line) { return "re:" + std::string(line); }

int connect_to(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed addr supplies the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a signal that would end the test run, and the error is
// ignored because some tests expect the server to hang up midway.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

// Reads one line; "<eof>" when the server closed the connection first.
std::string read_line(int fd) {
  // Reads byte by byte so that nothing of the following line is swallowed: after "one\ntwo\n" the
  // next call still finds "re:two". A line cut off by the close is dropped and reported as
  // "<eof>", as is a receive error.
  std::string line;
  char c;
  for (;;) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return "<eof>";
    if (c == '\n') return line;
    line += c;
  }
}

struct ControlSocket : ::testing::Test {
  RuntimeDir runtime;
  fs::path path = runtime.dir / "io.mivona.ime.sock";
};

TEST_F(ControlSocket, LinesAreAnsweredInOrderAndASplitLineOnceItsNewlineArrives) {
  ServerLoop s(path, echo, same_program);
  ASSERT_TRUE(s.start());
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  send_all(fd, "one\ntwo\n");
  EXPECT_EQ(read_line(fd), "re:one");
  EXPECT_EQ(read_line(fd), "re:two");
  send_all(fd, "thr");
  send_all(fd, "ee\n");
  EXPECT_EQ(read_line(fd), "re:three");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);
}

TEST_F(ControlSocket, LineLongerThanOneMebibyteClosesOnlyItsConnection) {
  ServerLoop s(path, echo, same_program);
  ASSERT_TRUE(s.start());
  int other = connect_to(path);
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  // One byte past the cap and no newline, so the server has to act on the length alone.
  send_all(fd, std::string(kLineCap + 1, 'x'));
  EXPECT_EQ(read_line(fd), "<eof>");
  send_all(other, "still\n");
  EXPECT_EQ(read_line(other), "re:still");
  close(fd);
  close(other);
}

TEST_F(ControlSocket, PeerRunningAnotherProgramIsRefused) {
  struct Case {
    const char* program;
    const char* first_line;
  } cases[] = {{"/proc/self/exe", "re:hello"}, {"/bin/sh", "<eof>"}};
  for (const Case& k : cases) {
    fs::remove(path);
    // The peer is this test in both rounds; only the program it is compared with changes.
    ServerLoop s(path, echo, [&](const Peer& p) { return runs_program(p.pid, k.program); });
    ASSERT_TRUE(s.start());
    int fd = connect_to(path);
    send_all(fd, "hello\n");
    EXPECT_EQ(read_line(fd), k.first_line) << k.program;
    close(fd);
  }
}

// The socket and its directory are opened to everyone here on purpose: the peer's user id is
// then the only thing that stands between another user and the engine.
TEST_F(ControlSocket, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  ServerLoop s(path, echo, [](const Peer&) { return true; });
  ASSERT_TRUE(s.start());
  chmod(runtime.dir.c_str(), 0755);
  chmod(path.c_str(), 0666);
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root's, the process may not change its
    // group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = connect_to(path);
    if (fd < 0) _exit(3);
    send_all(fd, "hello\n");
    // _exit skips destructors and the test framework's own exit path, so the child doesn't remove
    // the directory the parent is still using.
    _exit(read_line(fd) == "<eof>" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: served, 2: couldn't change user, 3: couldn't connect";
  chmod(runtime.dir.c_str(), 0700);
}

TEST_F(ControlSocket, PeerThatStopsReadingIsDroppedWhileOthersStayServed) {
  const std::string big(64 * 1024, 'r');
  ServerLoop s(path, [&](std::string_view line) { return line == "big" ? big : echo(line); }, same_program);
  ASSERT_TRUE(s.start());
  int reader = connect_to(path);
  int silent = connect_to(path);
  for (int fd : {reader, silent}) {  // both accepted and served before one goes silent
    send_all(fd, "x\n");
    ASSERT_EQ(read_line(fd), "re:x");
  }
  ASSERT_EQ(s.on_loop([&] { return s.server->connections(); }), 2u);
  // Each request asks for 64 KiB that the peer never reads; its socket buffer fills within a
  // few hundred, whatever the machine's buffer sizes, and then the peer must go.
  for (int i = 0; i < 10000 && s.on_loop([&] { return s.server->connections(); }) == 2; ++i)
    send_all(silent, "big\n");
  EXPECT_EQ(s.on_loop([&] { return s.server->connections(); }), 1u);
  send_all(reader, "hello\n");
  EXPECT_EQ(read_line(reader), "re:hello");
  close(reader);
  close(silent);
}

TEST_F(ControlSocket, BroadcastReachesEveryConnection) {
  ServerLoop s(path, echo, same_program);
  ASSERT_TRUE(s.start());
  int a = connect_to(path), b = connect_to(path);
  // connect succeeds as soon as the kernel has queued the connection. An answered line shows that
  // the server has accepted it, so the broadcast below has both to reach.
  for (int fd : {a, b}) {
    send_all(fd, "x\n");
    ASSERT_EQ(read_line(fd), "re:x");
  }
  ASSERT_EQ(s.on_loop([&] { return s.server->connections(); }), 2u);
  s.on_loop([&] {
    s.server->broadcast(mivona::Json{{"event", "typing"}, {"typing", true}});
    return 0;
  });
  EXPECT_EQ(read_line(a), R"({"event":"typing","typing":true})");
  EXPECT_EQ(read_line(b), R"({"event":"typing","typing":true})");
  close(a);
  close(b);
}

TEST_F(ControlSocket, StartRemovesOnlyAStaleSocketOfOurs) {
  {  // a file that isn't a socket stays
    std::ofstream(path) << "keep me";
    ServerLoop s(path, echo, same_program);
    EXPECT_FALSE(s.start());
    EXPECT_TRUE(fs::is_regular_file(path));
    fs::remove(path);
  }
  {  // a socket nobody answers on is replaced
    // Bound but never listened on: close leaves the socket file behind, and connecting to it is
    // refused, just as after an engine that died.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
    ServerLoop s(path, echo, same_program);
    ASSERT_TRUE(s.start());
    // a running engine's socket is left to it
    ServerLoop second(path, echo, same_program);
    auto refused = second.start();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().full().find("another engine"), std::string::npos);
    int fd = connect_to(path);
    send_all(fd, "first\n");
    EXPECT_EQ(read_line(fd), "re:first");
    close(fd);
  }
}

TEST_F(ControlSocket, SocketPathLivesOnlyInAPrivateRuntimeDirectoryAndIsNeverCut) {
  EXPECT_FALSE(socket_path(nullptr));
  EXPECT_FALSE(socket_path(""));
  EXPECT_EQ(*socket_path(runtime.dir.c_str()), path);
  chmod(runtime.dir.c_str(), 0777);
  EXPECT_FALSE(socket_path(runtime.dir.c_str())) << "a directory others can write";
  chmod(runtime.dir.c_str(), 0700);
  fs::path deep = runtime.dir / std::string(100, 'd');
  fs::create_directory(deep);
  // Made private so that length is the only ground for refusal: 27 bytes of temporary directory,
  // 101 for the slash and the d's and 19 for the slash and socket name make 147, more than the 108
  // that sun_path holds on Linux.
  chmod(deep.c_str(), 0700);
  auto too_long = socket_path(deep.c_str());
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().full().find("too long"), std::string::npos);
}

}  // namespace
}  // namespace mivona_ime
