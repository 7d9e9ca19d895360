// A stand-in for the input method's engine on a real Unix socket in a private (0700)
// directory: it accepts connections, records every request line, and answers each with the
// lines its script gives (replies and broadcasts, in order). A script can hold a reply back and
// send it later, or close the connection.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace testing_ime {

namespace fs = std::filesystem;
using mivona::Json;

// A private directory standing for $XDG_RUNTIME_DIR (or the data directory).
struct PrivateDir {
  fs::path dir;
  PrivateDir() {
    char templ[] = "/tmp/mivona-ime-core.XXXXXX";
    dir = mkdtemp(templ);
  }
  ~PrivateDir() { fs::remove_all(dir); }
};

class ScriptedEngine {
 public:
  // The lines sent for one request; the default is the plain success with the request's seq.
  using Script = std::function<std::vector<std::string>(const Json& request)>;
  static std::string ok_for(const Json& request, Json extra = Json::object()) {
    Json reply{{"ok", true}};
    if (request.contains("seq")) reply["seq"] = request["seq"];
    for (auto& [k, v] : extra.items()) reply[k] = v;
    return reply.dump();
  }

  explicit ScriptedEngine(fs::path path) : path_(std::move(path)) {}
  ~ScriptedEngine() { stop(); }

  void listen() {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("the scripted engine couldn't listen");
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard l(mutex_);
        connections_.push_back(fd);
        readers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }

  void set_script(Script s) {
    std::lock_guard l(mutex_);
    script_ = std::move(s);
  }
  // Sends a line on the newest connection.
  void send_line(const std::string& line) {
    std::lock_guard l(mutex_);
    if (connections_.empty()) return;
    std::string bytes = line + "\n";
    (void)::send(connections_.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void close_connections() {
    std::lock_guard l(mutex_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  std::vector<Json> requests() const {
    std::lock_guard l(mutex_);
    return requests_;
  }
  // Waits until `n` requests have arrived (a guard against a hang, not a timing rule).
  bool wait_requests(size_t n) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }
  size_t connections() const {
    std::lock_guard l(mutex_);
    return connections_.size();
  }

  void stop() {
    if (listener_ >= 0) {
      shutdown(listener_, SHUT_RDWR);
      close(listener_);
      listener_ = -1;
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> readers;
    {
      std::lock_guard l(mutex_);
      for (int fd : connections_) shutdown(fd, SHUT_RDWR);
      readers.swap(readers_);
    }
    for (auto& t : readers) t.join();
    std::lock_guard l(mutex_);
    for (int fd : connections_) close(fd);
    connections_.clear();
  }

 private:
  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, size_t(n));
      size_t newline;
      while ((newline = buffer.find('\n')) != std::string::npos) {
        Json request = Json::parse(buffer.substr(0, newline), nullptr, false);
        buffer.erase(0, newline + 1);
        Script script;
        {
          std::lock_guard l(mutex_);
          requests_.push_back(request);
          script = script_;
        }
        cv_.notify_all();
        std::vector<std::string> lines = script ? script(request) : std::vector<std::string>{ok_for(request)};
        for (const auto& line : lines) {
          std::string bytes = line + "\n";
          (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  fs::path path_;
  int listener_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> connections_;
  std::vector<std::thread> readers_;
  std::vector<Json> requests_;
  Script script_;
};

}  // namespace testing_ime
