// The update cycle without a desktop: signatures made here with their own keys, archives made
// here, installs in temporary directories, and a feed served over loopback HTTP.
#include "core/updates.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/commands.hpp"
#include "core/process.hpp"
#include "../fixtures/https_files.hpp"
#include "../fixtures/loopback_server.hpp"
#include "../fixtures/minisign_key.hpp"
#include "program_setup_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using updates::UpdateStatus;
using S = updates::UpdateStatus::State;

using testing_minisign::SigningKey;
std::string b64(std::string_view bytes) { return testing_minisign::base64(bytes); }

std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(UpdateSignature, OnlyTheBuildKeysOwnSignatureOverTheseBytesForTheAnnouncedVersionPasses) {
  SigningKey key, other;
  other.key_id = key.key_id;  // another key that claims the same id
  const std::string archive = "the archive's bytes";
  using O = SigningKey::Options;
  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string bytes;
    std::string announced;
    std::string error;  // empty: passes
  };
  // The rows also fix the order of the checks. A signature by the other key with the same id fails
  // on the global signature and not on the archive, so the trusted comment is proven first. In the
  // row with the changed comment the feed announces 0.4.0, just what the comment shows, so
  // comparing versions alone would let it pass. A leading v in the signed version is ignored:
  // v0.3.0 equals 0.3.0.
  const Case cases[] = {
      {"prehashed", key.pubkey(), key.sign(archive, O{}), archive, "0.3.0", ""},
      {"legacy", key.pubkey(), key.sign(archive, O{.algorithm = "Ed"}), archive, "0.3.0", ""},
      {"leading v", key.pubkey(), key.sign(archive, O{.trusted = "version:v0.3.0"}), archive, "0.3.0", ""},
      {"unknown algorithm", key.pubkey(), key.sign(archive, O{.algorithm = "EX"}), archive, "0.3.0",
       "unknown algorithm"},
      {"wrong key id", key.pubkey(), key.sign(archive, O{.key_id = std::string(8, 'z')}), archive, "0.3.0",
       "not with this build's key"},
      {"another key", key.pubkey(), other.sign(archive, O{}), archive, "0.3.0", "global signature"},
      {"tampered archive", key.pubkey(), key.sign(archive, O{}), archive + "!", "0.3.0", "doesn't match its archive"},
      {"tampered legacy archive", key.pubkey(), key.sign(archive, O{.algorithm = "Ed"}), "The archive's bytes",
       "0.3.0", "doesn't match its archive"},
      // The version in a changed trusted comment is never believed.
      {"tampered trusted comment", key.pubkey(),
       key.sign(archive, O{.trusted = "version:0.3.0", .trusted_shown = "version:0.4.0"}), archive, "0.4.0",
       "global signature"},
      {"no signed version", key.pubkey(), key.sign(archive, O{.trusted = "timestamp:1700000000"}), archive, "0.3.0",
       "does not specify the version"},
      {"version mismatch", key.pubkey(), key.sign(archive, O{}), archive, "0.4.0",
       "signed for version 0.3.0 but the update endpoint announced version 0.4.0"},
      {"no key in this build", "", key.sign(archive, O{}), archive, "0.3.0", "no update-signing key"},
      {"signature not minisign", key.pubkey(), b64("hello"), archive, "0.3.0", "not minisign text"},
      {"signature not base64", key.pubkey(), "%%%", archive, "0.3.0", "not minisign text"},
  };
  for (const auto& c : cases) {
    auto r = updates::imp::verify(c.pubkey, c.signature, span_of(c.bytes), c.announced);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r ? "" : r.error().full());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.name << ": " << r.error().full();
    }
  }
}

// --- archives ------------------------------------------------------------------------------

struct Entry {
  // By default an entry is a plain file. A hard link keeps the type AE_IFREG and is told apart by
  // its flag, since libarchive has no file type for hard links.
  std::string path;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // symlink target or hard-link source
  mode_t mode = 0644;
  bool hardlink = false;
};

std::string tar_gz(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive writes into this buffer and doesn't enlarge it, so the packed result has to fit
  // into 64 MiB; used receives the number of bytes written.
  std::string out(64 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    if (e.hardlink) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // A tar header holds the size, so it must be known before the header is written. Links carry
    // no content and get none.
    if (e.type == AE_IFREG && !e.hardlink) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and of the gzip stream. Only then is used final, so the
  // string can't be cut to size any earlier.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A directory of its own for each object, removed with all its content when the object goes. The
// parent can be chosen for a test that needs two file systems.
struct TempDir {
  fs::path path;
  explicit TempDir(const fs::path& parent = fs::temp_directory_path()) {
    // mkdtemp replaces the six X in place, so it needs a writable string and not the path itself.
    std::string p = (parent / "mivona-updates-XXXXXX").string();
    path = mkdtemp(p.data());
  }
  ~TempDir() {
    // With an error code neither call reports a failure by throwing, which a destructor mustn't
    // do. Owner rights are added first so that a directory left without them can still be emptied.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

// Lists everything under dir by relative path, directories and links too, without following links
// to directories. The order in which a directory is read isn't fixed, so the sort is what makes
// the lists comparable and front() the smallest path.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that can't be opened reads as an empty string, so a missing program shows up as a wrong
// version in the comparisons and not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UpdateArchive, UnpacksAPlainTreeAndDropsSetuidBits) {
  TempDir t;
  fs::create_directory(t.path / "root");
  // lib has no entry of its own, so it must be created for its first file. The link lib/program
  // climbs with .. but ends at bin/mivona-desktop, still inside the root, so it is allowed. The
  // entry ./ names the root itself and adds nothing to the tree.
  auto archive = tar_gz({
      {"./", AE_IFDIR, "", "", 0755},
      {"bin", AE_IFDIR, "", "", 0755},
      {"bin/mivona-desktop", AE_IFREG, "program", "", 04755},
      {"bin/helper", AE_IFREG, "helper", "", 02755},
      {"lib/libx.so.1", AE_IFREG, "lib", "", 0644},
      {"lib/libx.so", AE_IFLNK, "", "libx.so.1", 0777},
      {"lib/program", AE_IFLNK, "", "../bin/mivona-desktop", 0777},
  });
  ASSERT_TRUE(updates::imp::extract(span_of(archive), t.path / "root"));
  EXPECT_EQ(tree(t.path / "root"), (std::vector<std::string>{"bin", "bin/helper", "bin/mivona-desktop", "lib",
                                                             "lib/libx.so", "lib/libx.so.1", "lib/program"}));
  EXPECT_EQ(read(t.path / "root/lib/program"), "program");
  struct stat st {};
  ASSERT_EQ(stat((t.path / "root/bin/mivona-desktop").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in view: 04755 must arrive as 0755,
  // and so must 02755 below.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((t.path / "root/bin/helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(UpdateArchive, RefusesEntriesThatWouldLandOutsideOrAreNoPlainFiles) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  };
  // Two of these make 8 MiB against the limit of 6 MiB set below, so the first fits and the second
  // goes over it. Zeros pack to almost nothing, so the limit has to count unpacked bytes.
  const std::string big(4 << 20, '\0');
  // Links are judged by where they really lead. With a pointing to ., the target a/.. looks like
  // the root by its text, but following a first leads to the root's parent. d/evil would stay
  // inside the root and is refused all the same, because a link stands where a directory is
  // needed.
  const std::vector<Case> cases = {
      {"parent path", {{"../evil", AE_IFREG, "x"}}, "leads out of the archive"},
      {"parent inside a path", {{"bin/../../evil", AE_IFREG, "x"}}, "leads out of the archive"},
      {"absolute path", {{"/tmp/mivona-evil", AE_IFREG, "x"}}, "absolute path"},
      {"symlink up and out", {{"out", AE_IFLNK, "", "../evil"}}, "leads out of the archive"},
      {"absolute symlink", {{"etc", AE_IFLNK, "", "/etc"}}, "leads out of the archive"},
      {"symlink out through another", {{"a", AE_IFLNK, "", "."}, {"b", AE_IFLNK, "", "a/.."}},
       "leads out of the archive"},
      {"file written through a symlink", {{"d", AE_IFLNK, "", "."}, {"d/evil", AE_IFREG, "x"}},
       "isn't a directory"},
      {"hard link", {{"a", AE_IFREG, "x"}, {"b", AE_IFREG, "", "a", 0644, true}}, "hard link"},
      {"character device", {{"null", AE_IFCHR}}, "device, FIFO or socket"},
      {"block device", {{"disk", AE_IFBLK}}, "device, FIFO or socket"},
      {"fifo", {{"pipe", AE_IFIFO}}, "device, FIFO or socket"},
      {"size bomb", {{"a", AE_IFREG, big}, {"b", AE_IFREG, big}}, "unpacks to more than"},
      {"not an archive", {}, "invalid updater binary format"},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::create_directory(t.path / "root");
    std::string archive = c.entries.empty() ? std::string("not a tar.gz") : tar_gz(c.entries);
    auto r = updates::imp::extract(span_of(archive), t.path / "root", {.max_bytes = 6 << 20});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.name << ": " << r.error().full();
    // Nothing beside the unpacking directory.
    EXPECT_EQ(tree(t.path).front(), "root") << c.name;
    // Entries before the refused one may already be unpacked, so paths under root are accepted and
    // only something beside it fails.
    for (const auto& p : tree(t.path)) EXPECT_TRUE(p.starts_with("root")) << c.name << ": " << p;
    EXPECT_FALSE(fs::exists("/tmp/mivona-evil")) << c.name;
  }
}

// --- feed and versions ---------------------------------------------------------------------

TEST(UpdateFeed, VersionsCompareFieldByField) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Fields compare as numbers, so 0.10.0 is above 0.9.9 and beta.10 above beta.9. A pre-release is
  // below its release, a word ranks above a number, and of two equal beginnings the longer is
  // higher. Unlike in Semantic Versioning, the part after + counts: 0.3.0+2 is above 0.3.0 and
  // below 0.3.0+10. A leading v is ignored.
  const Case cases[] = {
      {"0.3.0", "0.2.0", 1},          {"0.2.0", "0.2.0", 0},          {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},        {"0.2.1", "0.2.0", 1},          {"0.3.0-beta.1", "0.3.0", -1},
      {"0.3.0-beta.2", "0.3.0-beta.1", 1}, {"0.3.0-beta.10", "0.3.0-beta.9", 1}, {"0.3.0-alpha", "0.3.0-1", 1},
      {"0.3.0-beta", "0.3.0-beta.1", -1}, {"0.3.0+2", "0.3.0", 1},     {"0.3.0+2", "0.3.0+10", -1},
      {"v0.3.0", "0.3.0", 0},
  };
  for (const auto& c : cases) {
    auto r = updates::imp::compare_versions(c.a, c.b);
    ASSERT_TRUE(r.ok()) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.order) << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(updates::imp::compare_versions("0.3", "0.2.0").ok());
}

TEST(UpdateFeed, ManifestTakesThisComputersEntryOrTheTopLevelOne) {
  struct Case {
    const char* name;
    std::string body;
    std::string url;    // expected, when it parses
    std::string error;  // expected part of the error otherwise
  };
  // The platform keys are tried in order, linux-x86_64-app before linux-x86_64, so the first row
  // takes the former although both are there. A feed without platforms uses its top-level fields.
  // pub_date may be left out and may have fractions of a second and an offset, but a text that is
  // no date makes the whole release invalid.
  const std::vector<Case> cases = {
      {"first key",
       R"({"version":"0.3.0","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64-app":{"url":"https://a","signature":"s"},"linux-x86_64":{"url":"https://b","signature":"s"}}})",
       "https://a", ""},
      {"second key", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://b","signature":"s"}}})",
       "https://b", ""},
      {"neither key", R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"https://c","signature":"s"}}})", "",
       "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found"},
      {"top level", R"({"version":"0.3.0","url":"https://d","signature":"s","pub_date":"2026-12-01T10:00:00.5+01:00"})",
       "https://d", ""},
      {"no url", R"({"version":"0.3.0","signature":"s"})", "", "the `url` field was not set"},
      {"no signature", R"({"version":"0.3.0","url":"https://d"})", "", "the `signature` field was not set"},
      {"bad date", R"({"version":"0.3.0","url":"https://d","signature":"s","pub_date":"yesterday"})", "",
       "RFC 3339"},
      {"no version", R"({"url":"https://d","signature":"s"})", "", "no `version`"},
      {"not json", "<html>", "", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = updates::imp::parse_release(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
      EXPECT_EQ(r->url, c.url) << c.name;
      EXPECT_EQ(r->version, "0.3.0") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.name << ": " << r.error().full();
    }
  }
}

TEST(UpdateFeed, FeedAddressIsHttpsOrLoopbackOnlyWhenAllowed) {
  EXPECT_EQ(*updates::imp::feed("https://downloads.example/desktop", "beta"),
            "https://downloads.example/desktop/beta/latest.json");
  const char* secure_text = "The configured updater endpoint must use a secure protocol like `https`.";
  // Plain HTTP gets the same refusal for a remote host and, by default, for loopback. The third
  // argument opens it for loopback alone; a remote host stays refused even then.
  EXPECT_EQ(updates::imp::feed("http://downloads.example/desktop", "stable").error().full(), secure_text);
  EXPECT_EQ(updates::imp::feed("http://127.0.0.1:9/x", "stable").error().full(), secure_text);
  EXPECT_TRUE(updates::imp::feed("http://127.0.0.1:9/x", "stable", true).ok());
  EXPECT_FALSE(updates::imp::feed("http://downloads.example/x", "stable", true).ok());
}

// --- installs --------------------------------------------------------------------------------

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An install of Mivona in `dir`: its program prints `version`.
void make_install(const fs::path& dir, const std::string& version) {
  write(dir / "mivona-desktop", version);
  // The marker is empty: its presence beside the program is what sets an install apart from the
  // build directory in the test below.
  write(dir / updates::imp::kInstallMarker, "");
}

TEST(UpdateInstall, OnlyAnInstallOfItsOwnUpdatesItself) {
  TempDir t;
  write(t.path / "build/desktop/mivona-desktop", "x");
  make_install(t.path / "prefix/lib/mivona", "0.2.0");
  fs::create_directories(t.path / "prefix/bin");
  fs::create_symlink("../lib/mivona/mivona-desktop", t.path / "prefix/bin/mivona-desktop");
  EXPECT_NE(updates::imp::find_installation(t.path / "build/desktop/mivona-desktop").error().full().find("isn't an install"),
            std::string::npos);
  EXPECT_FALSE(updates::imp::find_installation(t.path / "nowhere/mivona-desktop").ok());
  // Found through the prefix's link, as the program is started.
  auto found = updates::imp::find_installation(t.path / "prefix/bin/mivona-desktop");
  ASSERT_TRUE(found.ok()) << found.error().full();
  // Both sides are canonical, as the temporary directory itself may be reached through a link. The
  // result names the real directory, not the one that holds the link.
  EXPECT_EQ(found->dir, fs::canonical(t.path / "prefix/lib/mivona"));
  EXPECT_EQ(found->program, fs::canonical(t.path / "prefix/lib/mivona/mivona-desktop"));
}

// Every failure here is one the kernel gives for the layout itself, so running as root changes
// nothing: a rename can't cross file systems (/dev/shm is a tmpfs of its own) and can't replace
// a directory that holds something.
TEST(UpdateInstall, SwapPutsTheNewTreeInPlaceOrLeavesTheOldOneWorking) {
  struct Case {
    const char* name;
    bool exchange;                        // swap; else the moves alone (a file system without an exchange)
    bool fresh_elsewhere;                 // the new tree on another file system
    std::optional<std::string> previous;  // the moves' waiting place: absent, empty or holding this file
    std::string installed_after;
    std::string error;
  };
  // swap exchanges the two trees, which can't work across file systems. replace moves the old tree
  // to previous and then the new one in. With something in previous the first move fails and
  // nothing has changed; with the new tree elsewhere the second fails and the old tree has to be
  // moved back. An empty previous is no obstacle, as a rename may replace an empty directory.
  const Case cases[] = {
      {"exchange", true, false, std::nullopt, "new", ""},
      {"exchange across file systems", true, true, std::nullopt, "old", "failed to move the new app into place"},
      {"moves", false, false, std::nullopt, "new", ""},
      {"moves into a reserved empty directory", false, false, "", "new", ""},
      {"old tree can't move aside", false, false, "stale", "old", "failed to move the new app into place"},
      {"new tree can't move in", false, true, std::nullopt, "old", "failed to move the new app into place"},
  };
  for (const auto& c : cases) {
    TempDir t, elsewhere("/dev/shm");
    struct stat here {}, there {};
    // The rows across file systems mean something only if the two directories really lie on
    // different devices, so this stops the test where they don't.
    ASSERT_EQ(stat(t.path.c_str(), &here), 0);
    ASSERT_EQ(stat(elsewhere.path.c_str(), &there), 0);
    ASSERT_NE(here.st_dev, there.st_dev) << "the temporary directory must not be on /dev/shm";
    make_install(t.path / "mivona", "old");
    fs::path fresh = (c.fresh_elsewhere ? elsewhere.path : t.path) / ".mivona.update-1";
    make_install(fresh, "new");
    fs::path previous = t.path / ".mivona.previous";
    // The optional has three cases: none leaves previous absent, an empty text makes an empty
    // directory, and a name puts a file of that name into it.
    if (c.previous) {
      fs::create_directories(previous);
      if (!c.previous->empty()) write(previous / *c.previous, "x");
    }
    auto r = c.exchange ? updates::imp::swap(fresh, t.path / "mivona")
                        : updates::imp::replace(fresh, t.path / "mivona", previous);
    EXPECT_EQ(r.ok(), c.error.empty()) << c.name;
    if (!r.ok()) {
      EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.name << ": " << r.error().full();
      // Nothing is lost: the new tree stays where it was unpacked.
      EXPECT_EQ(read(fresh / "mivona-desktop"), "new") << c.name;
    }
    EXPECT_EQ(read(t.path / "mivona/mivona-desktop"), c.installed_after) << c.name;
    if (r.ok()) {
      EXPECT_EQ(tree(t.path), (std::vector<std::string>{"mivona", "mivona/.mivona-install", "mivona/mivona-desktop"}))
          << c.name;
    }
  }
}

// An install reached through a link inside its own tree: once it has moved aside, its path
// leads nowhere, so neither the new tree nor the old one can move there. The old one must be
// named where it waits, and nothing may be removed.
TEST(UpdateInstall, FailedRestoreAfterAFailedMoveSaysWhereThePreviousInstallWasLeft) {
  TempDir t;
  make_install(t.path / "mivona", "old");
  // up leads from the install back to its parent, so mivona/up/mivona names the install itself.
  // Moving the install away takes up along, and that path then resolves to nothing.
  fs::create_directory_symlink("..", t.path / "mivona/up");
  const fs::path fresh = t.path / ".mivona.update-1", previous = t.path / ".mivona.previous";
  make_install(fresh, "new");
  auto r = updates::imp::replace(fresh, t.path / "mivona/up/mivona", previous);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(),
            "failed to install the update and to restore the previous app, which was left at " + previous.string());
  EXPECT_EQ(read(previous / "mivona-desktop"), "old");
  EXPECT_EQ(read(fresh / "mivona-desktop"), "new");
}

// --- the cycle against a loopback feed -----------------------------------------------------

struct Cycle {
  program_setup_test::ProgramSetup s;
  testing_http::LoopbackServer server;
  TempDir t;
  SigningKey key;
  fs::path dir = t.path / "mivona";
  commands::Table table;

  // What the build lacks: "key", "base" or nothing; `adjust` changes the rest.
  explicit Cycle(std::string_view without = "", const std::function<void(updates::imp::Build&)>& adjust = {}) {
    make_install(dir, "0.2.0");
    updates::imp::Build build;
    build.version = "0.2.0";
    if (without != "key") build.pubkey = key.pubkey();
    if (without != "base") build.download_base = server.url() + "/desktop";
    // Points the updater at the temporary install, so what it replaces is this tree and not the
    // directory of the running test program.
    build.executable = dir / "mivona-desktop";
    build.allow_loopback_http = true;
    // Without checks of its own the updater asks the server only when a test calls check, so
    // requests and states can be counted.
    build.periodic_checks = false;
    // Runs last, so it can override the values set above. It is called here and not kept, so it
    // may capture a test's locals by reference.
    if (adjust) adjust(build);
    // The build has to be in the app before start, which is given nothing but the app.
    s.app.manage(std::make_shared<updates::imp::Build>(build));
    updates::register_commands(table);
    s.on_main([&] { updates::imp::start(s.app); });
  }
  // Offers `version` on the stable feed, with an archive that installs a program printing it.
  void offer(const std::string& version, SigningKey::Options o = {}) {
    // The program's content is its version, so reading the installed file tells which release is
    // in place.
    std::string archive = tar_gz({{"mivona/mivona-desktop", AE_IFREG, version, "", 0755}});
    server.route("/archive.tar.gz", {archive});
    // With default options the signature names version 0.3.0, so another version needs a trusted
    // comment of its own to pass.
    std::string sig = key.sign(archive, o);
    server.route("/desktop/stable/latest.json",
                 {mivona::Json{{"version", version},
                               {"platforms", {{"linux-x86_64", {{"url", server.url() + "/archive.tar.gz"},
                                                                {"signature", sig}}}}}}
                      .dump()});
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : s.app.events_named("update")) {
      std::string line = e.payload["state"];
      if (e.payload.contains("version")) line += " " + e.payload["version"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  // Needs a status to exist. A build that can't update has none, so the test for such builds asks
  // current directly.
  mivona::Json status() { return updates::imp::current(s.app)->to_json(); }
};

TEST(UpdateCycle, NewerSignedReleaseIsInstalledAndReadyAndLaterChecksLeaveItSo) {
  Cycle c;
  EXPECT_EQ(c.states(), std::vector<std::string>{"idle"});
  c.offer("0.3.0", {.trusted = "version:0.3.0"});
  // check goes through the whole cycle before it returns, so the states and files can be compared
  // at once.
  updates::imp::check(c.s.app);
  EXPECT_EQ(c.states(), (std::vector<std::string>{"idle", "checking", "downloading 0.3.0", "ready 0.3.0"}));
  EXPECT_EQ(read(c.dir / "mivona-desktop"), "0.3.0");
  // The offered archive has no marker, so the update must have put it there; without it this
  // directory wouldn't be found as an install the next time.
  EXPECT_TRUE(fs::exists(c.dir / updates::imp::kInstallMarker));
  // Nothing is left beside the install.
  EXPECT_EQ(tree(c.t.path).front(), "mivona");
  for (const auto& p : tree(c.t.path)) EXPECT_TRUE(p.starts_with("mivona")) << p;
  // Ready stays ready: a further check asks nobody and says nothing.
  auto asked = c.server.requests().size();
  updates::imp::check(c.s.app);
  EXPECT_EQ(c.server.requests().size(), asked);
  EXPECT_EQ(c.states().size(), 4u);
}

TEST(UpdateCycle, BadSignatureOrOlderReleaseLeavesTheInstallUntouched) {
  struct Case {
    const char* name;
    std::string version;
    SigningKey::Options options;
    std::string final_state;
    std::string message;
  };
  // The first two rows are properly signed for their own version, so only the comparison with the
  // installed 0.2.0 stops them. In the third the signature is valid but names 0.9.0 while the feed
  // says 0.3.0.
  const Case cases[] = {
      {"same version", "0.2.0", {.trusted = "version:0.2.0"}, "upToDate", ""},
      {"older version", "0.1.9", {.trusted = "version:0.1.9"}, "upToDate", ""},
      {"signed for another version", "0.3.0", {.trusted = "version:0.9.0"}, "failed", "signed for version 0.9.0"},
      {"another key id", "0.3.0", {.key_id = std::string(8, 'q'), .trusted = "version:0.3.0"}, "failed",
       "not with this build's key"},
  };
  for (const auto& k : cases) {
    Cycle c;
    c.offer(k.version, k.options);
    updates::imp::check(c.s.app);
    EXPECT_EQ(c.status()["state"], k.final_state) << k.name;
    if (!k.message.empty()) {
      EXPECT_NE(c.status()["message"].get<std::string>().find(k.message), std::string::npos) << k.name;
    }
    EXPECT_EQ(read(c.dir / "mivona-desktop"), "0.2.0") << k.name;
    EXPECT_EQ(tree(c.t.path).size(), 3u) << k.name;  // mivona, its marker, its program
  }
}

using testing_https::HttpsFiles;

TEST(UpdateCycle, HttpsFeedTrustedThroughItsOwnAuthorityInstallsOnlyAVerifiedSafeArchive) {
  struct Case {
    const char* name;
    std::vector<Entry> archive;
    std::string served_tail;  // bytes after the signed archive
    bool signed_by_other_key;
    // False leaves the build without the server's authority, so the connection itself must fail.
    bool trusted = true;
    std::string final_state;
    std::string message;
  };
  const std::vector<Entry> good = {{"mivona/mivona-desktop", AE_IFREG, "0.3.0", "", 0755}};
  // The failing rows stop at different steps: the connection, the trusted comment, the archive's
  // signature and the unpacking. The archive with ../escaped is signed by the right key, so a
  // valid signature doesn't spare an archive the check of its paths.
  const Case cases[] = {
      {"signed release", good, "", false, true, "ready", ""},
      {"signed by another key", good, "", true, true, "failed",
       "the update signature's trusted comment doesn't match its global signature"},
      {"archive longer than the one signed", good, "x", false, true, "failed",
       "the update's signature doesn't match its archive"},
      {"entry leaving the install", {{"../escaped", AE_IFREG, "x", "", 0644}, good[0]}, "", false, true, "failed",
       "entry `../escaped` leads out of the archive"},
      {"authority not trusted", good, "", false, false, "failed", "the secure connection to the server failed"},
  };
  for (const auto& k : cases) {
    HttpsFiles https;
    ASSERT_FALSE(https.url.empty()) << k.name;
    SigningKey other;
    Cycle c("", [&](updates::imp::Build& b) {
      b.download_base = https.url + "/desktop";
      // Takes back the permission for plain loopback HTTP, so the address passes only because it
      // is HTTPS.
      b.allow_loopback_http = false;
      if (k.trusted) b.ca_file = https.ca.string();
    });
    std::string archive = tar_gz(k.archive);
    // Signs the archive as built; the tail is added only to what is served.
    std::string sig = (k.signed_by_other_key ? other : c.key).sign(archive, {.trusted = "version:0.3.0"});
    https.put("mivona.tar.gz", archive + k.served_tail);
    https.put("desktop/stable/latest.json",
              mivona::Json{{"version", "0.3.0"}, {"url", https.url + "/mivona.tar.gz"}, {"signature", sig}}.dump());
    updates::imp::check(c.s.app);
    EXPECT_EQ(c.status()["state"], k.final_state) << k.name << ": " << c.status().dump();
    if (!k.message.empty()) {
      EXPECT_NE(c.status()["message"].get<std::string>().find(k.message), std::string::npos)
          << k.name << ": " << c.status().dump();
    }
    EXPECT_EQ(read(c.dir / "mivona-desktop"), k.final_state == "ready" ? "0.3.0" : "0.2.0") << k.name;
    EXPECT_EQ(tree(c.t.path).size(), 3u) << k.name;  // mivona, its marker, its program: nothing beside
  }
}

TEST(UpdateCycle, FeedAnswersEndInUpToDateOrTheirOwnFailure) {
  struct Case {
    const char* name;
    testing_http::Route route;
    std::string state;
    std::string message;
  };
  // Status 204 means there is nothing newer and is no failure. The 404 row has a message of its
  // own, while a page that is no JSON fails with the parser's.
  const Case cases[] = {
      {"no content", {.status = 204}, "upToDate", ""},
      {"not found", {.status = 404}, "failed", "Could not fetch a valid release JSON from the remote"},
      {"not json", {"<html>"}, "failed", "parse error"},
  };
  for (const auto& k : cases) {
    Cycle c;
    c.server.route("/desktop/stable/latest.json", k.route);
    updates::imp::check(c.s.app);
    EXPECT_EQ(c.status()["state"], k.state) << k.name;
    if (!k.message.empty()) {
      EXPECT_NE(c.status()["message"].get<std::string>().find(k.message), std::string::npos)
          << k.name << ": " << c.status();
    }
    // A failed check is followed by a fresh one.
    EXPECT_EQ(c.states()[1], "checking") << k.name;
  }
}

TEST(UpdateCycle, BetaChannelAsksTheBetaFeed) {
  Cycle c;
  // Set after the updater has started, so the channel must be read at the check and not kept from
  // the start.
  c.s.settings.set({{"updateChannel", "beta"}});
  c.server.route("/desktop/beta/latest.json", {.status = 204});
  updates::imp::check(c.s.app);
  EXPECT_EQ(c.status()["state"], "upToDate");
  ASSERT_FALSE(c.server.requests().empty());
  EXPECT_EQ(c.server.requests().back().path, "/desktop/beta/latest.json");
}

TEST(UpdateCycle, BuildWithoutKeyOrInstallStaysUnavailableAndNeverAsks) {
  // Without the key no signature could be verified, and without the base there is no feed to ask;
  // lacking either one must switch updates off.
  for (std::string_view without : {"key", "base"}) {
    Cycle c(without);
    // A valid newer release is on offer, so it is the build and not the feed that keeps the
    // install as it is.
    c.offer("0.3.0", {.trusted = "version:0.3.0"});
    updates::imp::check(c.s.app);
    // No status at all, which is different from idle: not even the idle event of a working build
    // is sent.
    EXPECT_FALSE(updates::imp::current(c.s.app).has_value()) << without;
    EXPECT_TRUE(c.s.app.events_named("update").empty()) << without;
    EXPECT_TRUE(c.server.requests().empty()) << without;
    EXPECT_EQ(read(c.dir / "mivona-desktop"), "0.2.0") << without;
  }
}

TEST(UpdateCycle, RestartDoesNothingUnlessReady) {
  Cycle c;
  // Idle: the command answers null and the process goes on with nothing changed.
  auto reply = std::make_shared<platform::fake::FakeResponder>();
  c.s.on_main([&] { c.table.handle(c.s.app, {"restart_to_update", "main", mivona::Json::object(), {}, reply}); });
  EXPECT_EQ(c.status()["state"], "idle");
  auto status = std::make_shared<platform::fake::FakeResponder>();
  c.s.on_main([&] { c.table.handle(c.s.app, {"get_update_status", "main", mivona::Json::object(), {}, status}); });
  auto answer = status->wait();
  ASSERT_EQ(answer.index(), 0u);
  EXPECT_EQ(std::get<0>(answer), (mivona::Json{{"state", "idle"}}));
  EXPECT_EQ(std::get<0>(reply->wait()), mivona::Json(nullptr));
}

}  // namespace

namespace {

TEST(UpdateCycle, RestartWaitsForTheDictationAndFinishesRecordingsBeforeStartingTheInstall) {
  Cycle c;
  // Sets ready directly, without a download, so the program in the install is still the text file
  // from make_install.
  c.s.on_main([&] { updates::set(c.s.app, UpdateStatus{S::ready, "0.3.0", ""}); });
  c.s.set_dictating(true);
  // Turned away while a dictation runs; this gives the "restart skipped" line that comes first in
  // the expected order.
  c.s.on_main([&] { updates::imp::restart(c.s.app); });
  c.s.set_dictating(false);
  // The installed "program" here is a text file: the exec fails, so the test lives on to see
  // what came before it.
  c.s.on_main([&] { updates::imp::restart(c.s.app); });
  // The log gives the order of the steps: recordings are dealt with before the restart is
  // announced and the program started. Each line is cut at its first colon, which drops the detail
  // after the failed start; a line without a colon stays whole.
  std::vector<std::string> order;
  for (const auto& l : c.s.recorded({"debug restart skipped", "debug no recording to stop", "info restarting",
                                     "error couldn't start the installed program"}))
    order.push_back(l.substr(0, l.find(':')));
  EXPECT_EQ(order, (std::vector<std::string>{"debug restart skipped", "debug no recording to stop",
                                             "info restarting into update 0.3.0",
                                             "error couldn't start the installed program " +
                                                 (fs::canonical(c.dir) / "mivona-desktop").string()}));
  // A start that failed leaves the update ready, so restarting can be tried again.
  EXPECT_EQ(c.status()["state"], "ready");
}

}  // namespace

namespace {

// The page's restart button: with an update ready, the command goes as far as starting the
// installed program (a text file here, so the start fails and the test lives on to see it).
TEST(UpdateCycle, RestartCommandWithAnUpdateReadyStartsTheInstalledProgram) {
  Cycle c;
  c.s.on_main([&] { updates::set(c.s.app, UpdateStatus{S::ready, "0.3.0", ""}); });
  auto reply = std::make_shared<platform::fake::FakeResponder>();
  c.s.on_main([&] { c.table.handle(c.s.app, {"restart_to_update", "main", mivona::Json::object(), {}, reply}); });
  // The page gets null even though the program couldn't be started; the failure shows in the log.
  EXPECT_EQ(std::get<0>(reply->wait()), mivona::Json(nullptr));
  std::vector<std::string> seen;
  for (const auto& l : c.s.recorded({"info restarting", "error couldn't start the installed program"}))
    seen.push_back(l.substr(0, l.find(':')));
  EXPECT_EQ(seen, (std::vector<std::string>{"info restarting into update 0.3.0",
                                            "error couldn't start the installed program " +
                                                (fs::canonical(c.dir) / "mivona-desktop").string()}));
}

}  // namespace
