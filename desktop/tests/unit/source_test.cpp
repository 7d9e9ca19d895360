/*
 * Checks how the computer and the origin of a recording are described. The describing functions
 * take a root directory or a path, so the tests build small file trees instead of reading the real
 * system. The last test then joins the parts into the record that is written as JSON.
 */
#include "core/source.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "stores_support.hpp"

namespace {

namespace fs = std::filesystem;
using stores_test::write_file;

// Each value has a preferred source: PRETTY_NAME gives the platform rather than NAME, and the
// pretty host name goes before the static one, which is present here too. Quotes and the trailing
// newline are removed.
TEST(ComputerDescription, ReadsTheSystemsPrettyNameHostNameAndProductFromFiles) {
  stores_test::TempDir root;
  write_file(root.path() / "etc/os-release",
             "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  write_file(root.path() / "etc/machine-info", "PRETTY_HOSTNAME=\"Ana's laptop\"\nCHASSIS=laptop\n");
  write_file(root.path() / "etc/hostname", "ana-laptop\n");
  write_file(root.path() / "sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 11\n");
  source::Computer c = source::imp::describe(root.path());
  EXPECT_EQ(c.platform, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(c.device, "Ana's laptop");
  EXPECT_EQ(c.model, "ThinkPad X1 Carbon Gen 11");
}

TEST(ComputerDescription, FallsBackToTheStaticHostNameAndTheVendorsOsRelease) {
  stores_test::TempDir root;
  write_file(root.path() / "usr/lib/os-release", "PRETTY_NAME=Plain\\ Linux\n");
  write_file(root.path() / "etc/hostname", "ana-laptop\n");
  source::Computer c = source::imp::describe(root.path());
  EXPECT_EQ(c.platform, "Plain Linux");
  EXPECT_EQ(c.device, "ana-laptop");
  EXPECT_EQ(c.model, "") << "no DMI product name: empty";
}

// The zone is cut from the link's text after the first "zoneinfo/"; a later one stays part of the
// result. A target without it gives an empty string.
TEST(TimeZone, WhatFollowsTheFirstZoneinfoOfTheLinkTarget) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"../usr/share/zoneinfo/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"/a/zoneinfo/b/zoneinfo/Etc/UTC", "b/zoneinfo/Etc/UTC"},
      {"/etc/timezone-file", ""},
  };
  for (const auto& [target, zone] : cases) EXPECT_EQ(source::imp::time_zone_of(target), zone) << target;

  stores_test::TempDir dir;
  // A link may be created to a target that doesn't exist, so this needs no time zone files on the
  // machine.
  fs::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", dir.path() / "localtime");
  EXPECT_EQ(source::imp::time_zone(dir.path() / "localtime"), "Asia/Tokyo");
  write_file(dir.path() / "plain", "TZif");
  EXPECT_EQ(source::imp::time_zone(dir.path() / "plain"), "") << "not a link";
  EXPECT_EQ(source::imp::time_zone(dir.path() / "missing"), "");
}

TEST(Provenance, HereHasTheSixKeysOfSomethingMadeNowAndTheFixedTranscription) {
  platform::fake::FakeApp app;
  source::Source s = source::here(app);
  EXPECT_EQ(s.app_version, std::string(config::kVersion));
  EXPECT_EQ(s.transcription.by, "device");
  EXPECT_EQ(s.transcription.model, "parakeet-tdt-0.6b-v3-int8");
  std::vector<std::string> keys;
  const mivona::Json j = source::to_json(s);
  // The keys are compared in the order they are written, which isn't alphabetical, so a change of
  // order fails as well as a missing key.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "device", "model", "appVersion", "timeZone", "transcription"}));
  // Two calls give the same object, not two equal ones.
  EXPECT_EQ(&source::this_computer(), &source::this_computer());
}

}  // namespace
