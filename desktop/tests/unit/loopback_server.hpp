// A tiny HTTP/1.1 server on 127.0.0.1 for download tests: serves byte bodies by path, honours
// "Range: bytes=N-" (206, or 416 past the end), and can ignore ranges, answer a fixed
// status, or hold a response after some bytes until released. One thread per connection;
// every connection is closed after its response. Requests are recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_http {

// A fixed status wins over a redirect, and a redirect over the body. Each request works on its own
// copy, so replacing a route leaves responses under way as they were.
struct Route {
  std::string body;
  bool honour_range = true;
  int status = 0;                           // answer this status with an empty body instead
  std::string redirect;                     // answer 302 to this path (with a body of its own)
  // Counted from the start of this response, not of the body: with 1000 and a range from 500, the
  // hold comes at body offset 1500.
  std::optional<size_t> hold_after;         // send this many bytes, then wait for release()
  // Must be above zero, or the sending loop never moves on.
  size_t chunk = 256;                       // bytes per write
  // With the defaults a body of 1 MiB takes 4096 writes and so at least 0.8 seconds; zero skips
  // the sleep.
  std::chrono::microseconds pause{200};     // between writes, so the client sees many chunks
};

// Recorded for unknown paths too, and range_from is kept even when the route ignores ranges.
struct Request {
  std::string path;
  std::optional<uint64_t> range_from;
};

class LoopbackServer {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. Port 0 lets the system pick a free port, which getsockname reads back.
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen");
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. Setting released_ wakes held responses, and the shutdown gets the acceptor
  // out of its blocking accept. Once the acceptor is joined no worker can be added, so the swapped
  // list is complete. Workers are joined without the lock because they take it themselves.
  ~LoopbackServer() {
    {
      std::lock_guard l(mutex_);
      stopping_ = true;
      released_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard l(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void route(const std::string& path, Route r) {
    std::lock_guard l(mutex_);
    routes_[path] = std::move(r);
  }

  // Lets every held response go on (and every later one pass its hold point).
  void release() {
    {
      std::lock_guard l(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // The hold is tested before every chunk, so a response already past its hold point stops again
  // at its next one.
  void hold_again() {
    std::lock_guard l(mutex_);
    released_ = false;
  }

  std::vector<Request> requests() const {
    std::lock_guard l(mutex_);
    return requests_;
  }
  // Takes no lock here: requests() locks the mutex itself, and it is not recursive.
  std::vector<Request> requests_for(const std::string& path) const {
    std::vector<Request> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Responses that have started and not yet ended.
  int active() const { return active_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        std::lock_guard l(mutex_);
        if (stopping_) return;
        continue;
      }
      // A connection accepted while the destructor begins is closed instead of getting a worker.
      std::lock_guard l(mutex_);
      if (stopping_) {
        ::close(c);
        return;
      }
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // A send may take only part of the data, so it loops. MSG_NOSIGNAL turns a client that hung up
  // into a false result instead of a SIGPIPE that would end the test program.
  static bool send_all(int c, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(c, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void serve(int c) {
    ++active_;
    std::string head;
    char buf[4096];
    // The head may arrive in pieces. If the client closes early, what came is still handled; with
    // no request line the path stays empty.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    Request req;
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Header names are case-insensitive. The lowered copy has the same length, so offsets found in
    // it fit head.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (size_t r = lower.find("\r\nrange: bytes="); r != std::string::npos) {
      // 15 is the length of the searched text. For "bytes=500-" the parse stops at the dash and
      // gives 500; an end after the dash is ignored.
      req.range_from = std::stoull(head.substr(r + 15));
    }
    Route route;
    bool found = false;
    {
      // The route is copied so that the lock is not held while sending, which would block
      // release() and the other connections.
      std::lock_guard l(mutex_);
      requests_.push_back(req);
      if (auto it = routes_.find(req.path); it != routes_.end()) {
        route = it->second;
        found = true;
      }
    }
    respond(c, req, found ? std::optional<Route>(route) : std::nullopt);
    ::shutdown(c, SHUT_WR);
    ::close(c);
    --active_;
  }

  void respond(int c, const Request& req, const std::optional<Route>& found) {
    if (!found || found->status != 0) {
      int status = found ? found->status : 404;
      std::string h = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(c, h.data(), h.size());
      return;
    }
    const Route& r = *found;
    if (!r.redirect.empty()) {
      const std::string note = "moved";
      std::string h = "HTTP/1.1 302 Found\r\nLocation: " + url() + r.redirect + "\r\nContent-Length: " +
                      std::to_string(note.size()) + "\r\nConnection: close\r\n\r\n" + note;
      send_all(c, h.data(), h.size());
      return;
    }
    const size_t size = r.body.size();
    size_t from = 0;
    std::string h;
    if (req.range_from && r.honour_range) {
      // With 1000 bytes, a start of 999 gives one byte and 1000 gives 416. An empty body refuses
      // every range, so size - 1 below cannot wrap.
      if (*req.range_from >= size) {
        h = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(c, h.data(), h.size());
        return;
      }
      from = static_cast<size_t>(*req.range_from);
      h = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
          std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
    } else {
      h = "HTTP/1.1 200 OK\r\n";
    }
    // Announces the whole remainder, so a response cut short reaches the client as an incomplete
    // transfer.
    h += "Content-Length: " + std::to_string(size - from) + "\r\nConnection: close\r\n\r\n";
    if (!send_all(c, h.data(), h.size())) return;
    size_t sent = 0;
    for (size_t pos = from; pos < size;) {
      if (r.hold_after && sent >= *r.hold_after) {
        std::unique_lock l(mutex_);
        cv_.wait(l, [&] { return released_; });
        // The destructor also sets released_, so waking up may mean the end and not a release.
        if (stopping_) return;
      }
      size_t n = std::min(r.chunk, size - pos);
      // Trims the last write before the hold: with chunks of 256 and a hold at 1000, three full
      // writes make 768 and the fourth sends 232.
      if (r.hold_after && sent < *r.hold_after) n = std::min(n, *r.hold_after - sent);
      if (!send_all(c, r.body.data() + pos, n)) return;
      pos += n;
      sent += n;
      if (r.pause.count() > 0) std::this_thread::sleep_for(r.pause);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, Route> routes_;
  std::vector<Request> requests_;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> workers_;
  std::atomic<int> active_{0};
};

}  // namespace testing_http
