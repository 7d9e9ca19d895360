// The program's command line as the main program relies on it: verbs, usage failures byte for
// byte, nothing on standard output when it fails.
#include <gtest/gtest.h>

#include "audio-helper/tests/desktop/helper_process.hpp"

namespace {

using helper_test::kHelper;
using helper_test::run;

const std::string kUsage =
    "mivona-audio: usage: mivona-audio monitor | tap <exclude-pid>... | decode <input> <output.wav> | export "
    "<output.m4a> <input.wav>...\n";

TEST(CommandLine, WrongVerbsAndArgumentCountsGiveTheirUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, kUsage},
      {{"Monitor"}, kUsage},
      {{"listen", "x"}, kUsage},
      {{"decode", "in.mp3"}, "mivona-audio: usage: mivona-audio decode <input> <output.wav>\n"},
      {{"decode", "a", "b", "c"}, "mivona-audio: usage: mivona-audio decode <input> <output.wav>\n"},
      {{"export", "out.m4a"}, "mivona-audio: usage: mivona-audio export <output.m4a> <input.wav>...\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kHelper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
}

}  // namespace
