// The desktop session's private sound server (scripts/with-desktop.sh starts it, with the null
// output "spk"): a recordable input of the test's own, and players and recorders started and
// stopped by their process ids.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "audio-helper/tests/desktop/helper_process.hpp"

namespace helper_test {

inline bool sound_server_running() { return run({program("pactl"), "info"}).status == 0; }

// An input device ("null source") loaded for one test and unloaded by its module id after.
class TestInput {
 public:
  explicit TestInput(const std::string& name) : name_(name) {
    auto r = run({program("pactl"), "load-module", "module-null-source", "source_name=" + name});
    if (r.status == 0) module_ = r.out.substr(0, r.out.find_first_of("\r\n"));
  }
  ~TestInput() {
    if (!module_.empty()) run({program("pactl"), "unload-module", module_});
  }
  bool ok() const { return !module_.empty(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string module_;
};

}  // namespace helper_test

#define SKIP_WITHOUT_SOUND_SERVER() \
  if (!helper_test::sound_server_running()) GTEST_SKIP() << "no sound server in this session"
