// Helpers for the store tests: a private temporary directory, file helpers and a capture of
// the log lines that a module writes.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace stores_test {

// Gives store tests a scratch directory on disk, byte-exact reads and writes of files, and a view
// of what chosen loggers wrote. TempDir owns its directory for one scope, and the free functions
// work on whatever path they are handed. LogCapture hooks into live loggers when built and unhooks
// when destroyed, so the code being watched must log in between.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and path_ copies the
    // result before tmpl goes away.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mivona-stores-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away the directory's own permissions; without owner access its entries
    // couldn't be listed or removed. The error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A failed stat gives 0, the same as a file with no permission bits. The mask drops the file type:
// a regular file's 0100600 becomes 0600.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A closing line feed adds no empty entry, while an empty line in between is kept: "a\n\nb\n"
// gives "a", "", "b".
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// Files in a directory whose name starts with `prefix`.
inline std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

// Collects "level message" lines written to the loggers of the given module targets
// ("" = the root) while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> modules) {
    // The ring keeps the last 1000 messages; beyond that the oldest are lost.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    sink_->set_pattern("%l %v");
    for (const auto& m : modules) {
      auto logger = mivona::log::target(m);
      logger->sinks().push_back(sink_);
      // Saved at the same index as its logger, which is how the destructor pairs them again.
      old_levels_.push_back(logger->level());
      logger->set_level(spdlog::level::debug);
      loggers_.push_back(logger);
    }
  }
  ~LogCapture() {
    for (size_t i = 0; i < loggers_.size(); ++i) {
      auto& sinks = loggers_[i]->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      loggers_[i]->set_level(old_levels_[i]);
    }
  }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<spdlog::level::level_enum> old_levels_;
};

}  // namespace stores_test
