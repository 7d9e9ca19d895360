/*
 * Keeps an installed program up to date: asks a feed for a newer release, downloads and verifies
 * its archive, unpacks it beside the install and exchanges the two directories. start decides
 * whether this build can update and begins the periodic checks. check claims the shared status,
 * lets run do the work and publishes the outcome; restart then executes the new program. The
 * status lives in Updates behind a mutex that is released before publishing. The order matters:
 * verify comes before anything is written, and unpacking is complete before swap touches the
 * installed tree.
 */
#include "core/updates.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "core/commands.hpp"
#include "core/dictation.hpp"
#include "core/download.hpp"
#include "core/recording_sessions.hpp"
#include "core/settings.hpp"
#include "core/tray.hpp"

namespace updates {

using mivona::err;
using mivona::Error;
using mivona::Result;
using mivona::Status;
namespace fs = std::filesystem;

// The version goes out only with downloading and ready, the message only with failed; the pages
// receive these objects through the "update" event and the status command.
mivona::Json UpdateStatus::to_json() const {
  switch (state) {
    case State::unavailable: return mivona::Json{{"state", "unavailable"}};
    case State::idle: return mivona::Json{{"state", "idle"}};
    case State::checking: return mivona::Json{{"state", "checking"}};
    case State::up_to_date: return mivona::Json{{"state", "upToDate"}};
    case State::downloading: return mivona::Json{{"state", "downloading"}, {"version", version}};
    case State::ready: return mivona::Json{{"state", "ready"}, {"version", version}};
    case State::failed: return mivona::Json{{"state", "failed"}, {"message", message}};
  }
  // Reached only by a value outside the enum, which the switch has no case for.
  return mivona::Json{{"state", "unavailable"}};
}

namespace {

auto logger() { return mivona::log::target("updates"); }

// The tray item and the pages follow the status; called with the lock released.
void publish(platform::App& app, const UpdateStatus& status) {
  // Refreshing the tray waits for the main thread, and the menu's restart item takes the status
  // mutex there through current. Calling this with that mutex held could therefore deadlock.
  tray::refresh_update(app, status);
  app.emit_all("update", status.to_json());
}

}  // namespace

// Does nothing before start has registered Updates. The status is copied into the shared state, so
// publishing can use the local one after the lock is gone.
void set(platform::App& app, UpdateStatus status) {
  auto* u = app.try_state<imp::Updates>();
  if (!u) return;
  {
    std::lock_guard lock(u->mutex);
    u->status = status;
  }
  publish(app, status);
}

namespace imp {

namespace {

// How long a feed or an archive may be: both are held in memory whole.
constexpr uint64_t kMaxFeedBytes = 1ull << 20;
constexpr uint64_t kMaxArchiveBytes = 1ull << 30;
constexpr auto kFirstCheck = std::chrono::seconds(15);
// Six hours, counted from the end of one check to the start of the next, since the loop in start
// sleeps after check returns.
constexpr auto kCheckInterval = std::chrono::seconds(21'600);

// Drops one lower-case v, so "v1.2.0" and "1.2.0" are read alike.
std::string_view strip_v(std::string_view v) { return !v.empty() && v[0] == 'v' ? v.substr(1) : v; }

// --- versions --------------------------------------------------------------------------------

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Keeps empty pieces: "a..b" gives "a", "" and "b", and an empty text gives one empty piece. The
// pieces are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

// Dot-separated identifiers: numbers numerically and below words, words in ASCII order, and a
// shorter list below a longer one it begins.
int compare_identifiers(std::string_view a, std::string_view b) {
  auto as = split(a, '.'), bs = split(b, '.');
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    bool an = numeric(as[i]), bn = numeric(bs[i]);
    int c = 0;
    if (an && bn) {
      // Numbers are compared as text, the longer one being greater, so they can't overflow however
      // many digits they have: "10" beats "9" by length, and "12" beats "11" by its characters.
      c = as[i].size() != bs[i].size() ? (as[i].size() < bs[i].size() ? -1 : 1) : as[i].compare(bs[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      c = as[i].compare(bs[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return as.size() == bs.size() ? 0 : (as.size() < bs.size() ? -1 : 1);
}

// Gives -1, 0 or 1, and the first part that differs decides. 1.2.0-beta.2 ranks below
// 1.2.0-beta.10, and both rank below 1.2.0.
int compare(const config::SemVer& a, const config::SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre != b.pre) {
    if (a.pre.empty()) return 1;  // a release ranks above its pre-releases
    if (b.pre.empty()) return -1;
    return compare_identifiers(a.pre, b.pre);
  }
  // Build metadata takes part in the order, below everything else: 1.2.0 ranks under 1.2.0+1, and
  // that under 1.2.0+2. run can therefore take a rebuild of the same version as newer.
  if (a.build != b.build) {
    if (a.build.empty()) return -1;
    if (b.build.empty()) return 1;
    return compare_identifiers(a.build, b.build);
  }
  return 0;
}

// --- base64 and minisign ---------------------------------------------------------------------

Result<std::string> base64(std::string_view text, std::string_view what) {
  // Four characters decode to three bytes; the extra three cover an incomplete last group. The
  // string is shortened to the real length afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium succeeds even if it stopped early, so the end is compared with
  // the text's. No characters are ignored, so a space or line break inside the text is an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return err("{} is not valid Base64", what);
  }
  out.resize(len);
  return out;
}

// Accepts LF and CR LF endings and drops empty lines at the end, so a final newline doesn't upset
// the exact line counts the two decoders demand.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

// Base64 is undone twice: once for the whole key file, then for its second line. That line must
// hold 42 bytes: the 2-byte algorithm "Ed", an 8-byte key id and the 32-byte key.
Result<PublicKey> decode_pubkey(std::string_view pubkey) {
  if (pubkey.empty()) return Error("this build has no update-signing key");
  auto text = base64(pubkey, "the update-signing key");
  if (!text) return std::move(text).error();
  auto l = lines(*text);
  const Error bad("the update-signing key is not a minisign public key");
  if (l.size() != 2 || !l[0].starts_with("untrusted comment:")) return bad;
  auto raw = base64(l[1], "the update-signing key's key line");
  if (!raw) return std::move(raw).error();
  if (raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed") return bad;
  return PublicKey{raw->substr(2, 8), raw->substr(10)};
}

struct Signature {
  std::string algorithm;  // "Ed": over the bytes; "ED": over their BLAKE2b-512 digest
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

// Undoes Base64 for the whole file and then for its second and fourth lines. The second holds 74
// bytes (2 of algorithm, 8 of key id, 64 of signature), the fourth a bare 64-byte signature. This
// only takes the text apart; verify does the checking.
Result<Signature> decode_signature(std::string_view signature) {
  const Error bad(fmt::format(
      "the update signature `{}` is not minisign text: the feed must hold the Base64 of the whole signature file",
      signature.substr(0, 120)));
  // The feed's text is quoted in the error up to 120 characters, which keeps a wrong but huge
  // field out of the log.
  auto text = base64(signature, "the update signature");
  if (!text) return Error(bad).context("decoding the update signature");
  auto l = lines(*text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (l.size() != 4 || !l[0].starts_with("untrusted comment:") || !l[2].starts_with(kTrusted)) return bad;
  auto raw = base64(l[1], "the signature line");
  auto global = base64(l[3], "the global signature line");
  if (!raw || !global || raw->size() != 2 + 8 + crypto_sign_BYTES || global->size() != crypto_sign_BYTES) return bad;
  return Signature{raw->substr(0, 2), raw->substr(2, 8), raw->substr(10), std::string(l[2].substr(kTrusted.size())),
                   *global};
}

// libsodium reads 64 bytes of `sig` and 32 of `key` without being told their lengths, so both must
// come from the decoders, which checked the sizes.
bool ed25519_ok(const std::string& sig, std::string_view message, const std::string& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// When either text isn't a semantic version, the two must match exactly apart from a leading v.
// Otherwise build metadata counts too, so 1.2.0+1 and 1.2.0+2 differ.
bool versions_equal(std::string_view a, std::string_view b) {
  a = strip_v(a);
  b = strip_v(b);
  auto va = config::parse_semver(a), vb = config::parse_semver(b);
  if (!va || !vb) return a == b;
  return compare(*va, *vb) == 0;
}

// --- paths -----------------------------------------------------------------------------------

// The entry's path as plain components: "." and empty ones dropped; "..", absolute paths and
// empty names refused.
Result<std::vector<std::string>> entry_parts(std::string_view name) {
  if (name.empty()) return Error("an entry has no name");
  if (name[0] == '/') return err("entry `{}` has an absolute path", name);
  std::vector<std::string> parts;
  // "./bin//app/" becomes "bin" and "app", and "./" becomes an empty list, which extract skips.
  // Any ".." is refused, even one that would stay inside, as in "a/../b".
  for (auto p : split(name, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return err("entry `{}` leads out of the archive", name);
    parts.emplace_back(p);
  }
  return parts;
}

// Creates the missing directories on the way to `parts` (all but the last); a component that
// exists as anything but a real directory (a link above all) is refused, so nothing is ever
// written through a link.
Status make_parents(const fs::path& root, const std::vector<std::string>& parts, std::string_view name) {
  // For "lib/x/y.so" this checks or creates "lib" and then "lib/x". It uses lstat because stat
  // would follow a link and report the directory behind it.
  fs::path at = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    if (lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return err("entry `{}` passes through something that isn't a directory", name);
    } else if (mkdir(at.c_str(), 0755) != 0) {
      return Error::from_errno(errno, fmt::format("creating the directories of `{}`", name));
    }
  }
  return {};
}

// Compares whole components, so "/opt/app2" is not inside "/opt/app" although the text begins
// alike. The root counts as inside itself. Both paths must already be resolved, since links and
// \"..\" are not looked at.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Frees the reader on every way out of extract, including the many early error returns.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Writes the data of the entry whose header was read last. `total` runs on across all files of the
// archive, so the limit holds for the sum. A failure leaves a partial file behind, which install
// removes with its temporary directory.
Status write_file(archive* a, const fs::path& path, mode_t mode, std::string_view name, uint64_t& total,
                  uint64_t max_bytes) {
  // O_EXCL makes a path that already exists an error, so a repeated entry can't overwrite an
  // earlier file or write through a link left in its place.
  Fd out{open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return Error::from_errno(errno, fmt::format("writing `{}`", name));
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) return err("reading `{}` from the archive: {}", name, archive_error_string(a));
    total += static_cast<uint64_t>(n);
    // Counts the bytes actually unpacked, before they are written, so the limit doesn't depend on
    // the size stated in the header.
    if (total > max_bytes) return err("the archive unpacks to more than {} bytes", max_bytes);
    for (la_ssize_t done = 0; done < n;) {
      // write may take only part of the buffer or be interrupted by a signal; the loop goes on
      // from `done` until the block is out.
      ssize_t w = ::write(out.fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::from_errno(errno, fmt::format("writing `{}`", name));
      }
      done += w;
    }
  }
  // The file is open to its owner alone while it is being filled. fchmod then sets the exact bits,
  // which the mode given to open wouldn't, because the umask is taken off that one.
  if (fchmod(out.fd, mode) != 0) return Error::from_errno(errno, fmt::format("setting the mode of `{}`", name));
  return {};
}

// --- HTTP ------------------------------------------------------------------------------------

bool loopback_http(std::string_view url) {
  for (std::string_view host : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                "http://[::1]:", "http://[::1]/"}) {
    if (url.starts_with(host)) return true;
  }
  return false;
}

// An https address needs a host and must be free of blanks and line breaks. Plain http passes only
// for this machine, and only when the build allows it.
bool secure(std::string_view url, bool allow_loopback_http) {
  constexpr std::string_view kHttps = "https://";
  if (url.starts_with(kHttps)) {
    std::string_view host = url.substr(kHttps.size());
    return !host.empty() && host[0] != '/' && url.find_first_of(" \t\r\n") == std::string_view::npos;
  }
  return allow_loopback_http && loopback_http(url);
}

struct Fetched {
  long status = 0;
  std::vector<uint8_t> body;
};

// Returns whatever HTTP status the server gave, error pages included; only a failed transfer is an
// error here. Callers must look at the status before using the body.
Result<Fetched> fetch(const std::string& url, uint64_t max_bytes, const std::string& ca_file) {
  Fetched f;
  download::Stream stream;
  stream.on_start = [](long) { return Status{}; };
  stream.on_data = [&](std::span<const uint8_t> chunk) -> Status {
    // Checked before the chunk is added, so the body in memory stays within the limit even when
    // the server announces no length.
    if (f.body.size() + chunk.size() > max_bytes) return err("the answer of {} is longer than {} bytes", url, max_bytes);
    f.body.insert(f.body.end(), chunk.begin(), chunk.end());
    return {};
  };
  download::Options options;
  options.ca_file = ca_file;
  auto status = download::get(url, 0, options, stream);
  if (!status) return std::move(status).error();
  f.status = *status;
  return f;
}

// --- the RFC 3339 date of a feed -------------------------------------------------------------

bool rfc3339(std::string_view s) {
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // Checks the shape, not the calendar. The shortest valid text, "2025-01-31T10:20:30Z", has 20
  // characters, and testing that length early is what makes the fixed indexes below valid.
  if (!digits(0, 4) || s.size() < 20 || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2)) return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(11, 2) || s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2)) return false;
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  // Without a Z, exactly six characters must remain, as in "+02:00". The length is tested first,
  // so s[at] isn't read past the end.
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(at + 1, 2) && s[at + 3] == ':' &&
         digits(at + 4, 2);
}

// --- relaunch --------------------------------------------------------------------------------

std::vector<std::string> own_arguments() {
  auto text = mivona::files::read_system_file("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!text) return args;
  for (auto a : split(*text, '\0')) args.emplace_back(a);
  // The kernel ends every argument with a zero byte, so splitting leaves one empty piece too many.
  // Only that one is dropped; a real empty argument stays.
  if (!args.empty() && args.back().empty()) args.pop_back();
  return args;
}

// No descriptor of this process reaches the new program: the instance lock, sockets and
// pipes all close at the exec.
void close_on_exec_all() {
  // Starts at 3 so that standard input, output and error carry over. The descriptors are only
  // marked, not closed, so they stay usable here if the exec fails. The loop below does the same
  // one by one where the kernel refuses the call.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3, top = static_cast<int>(sysconf(_SC_OPEN_MAX)); fd < top; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

// --- public helpers --------------------------------------------------------------------------

Result<Installation> find_installation(const fs::path& executable) {
  std::error_code ec;
  // Resolves links, so that start can pass "/proc/self/exe" and get the real file, whose parent is
  // the install directory.
  fs::path exe = fs::canonical(executable, ec);
  if (ec) return Error::from_errno(ec.value(), "Failed to determine updater package extract path.");
  fs::path dir = exe.parent_path();
  // The marker file tells an install of this program's own from other places the executable may
  // run in. Without it the directory would be exchanged as a whole, whatever else lies in it.
  if (!fs::is_regular_file(dir / kInstallMarker, ec))
    return err("{} isn't an install of Mivona's own (a build tree or a shared folder: it has no {})", dir.string(),
               kInstallMarker);
  // The exchange renames the install directory inside its parent.
  if (access(dir.c_str(), W_OK) != 0 || access(dir.parent_path().c_str(), W_OK) != 0)
    return err("the install directory {} can't be written by this user", dir.string());
  return Installation{dir, exe};
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = config::parse_semver(strip_v(a));
  if (!va) return std::move(va).error();
  auto vb = config::parse_semver(strip_v(b));
  if (!vb) return std::move(vb).error();
  return compare(*va, *vb);
}

// Reads either form of manifest: one with "platforms", or one with "url" and "signature" at the
// top. Once "platforms" is present the top-level pair is ignored, even if no target matches. The
// date is checked but not kept.
Result<Release> parse_release(std::string_view body) {
  auto parsed = mivona::parse_json(body);
  if (!parsed) return std::move(parsed).error();
  const mivona::Json& j = *parsed;
  if (!j.is_object()) return Error("the release manifest is not a JSON object");
  Release r;
  // A missing key and a value that isn't text both give none, so both lead to the same "not set"
  // errors.
  auto text = [&](const mivona::Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(j, "version");
  if (!version) return Error("the release manifest has no `version` text");
  r.version = *version;
  if (auto d = j.find("pub_date"); d != j.end() && !d->is_null()) {
    if (!d->is_string() || !rfc3339(d->get<std::string>()))
      return err("`pub_date` of the release manifest is not an RFC 3339 date and time");
  }
  if (auto p = j.find("platforms"); p != j.end()) {
    if (!p->is_object()) return Error("`platforms` of the release manifest is not an object");
    // kTargets is in order of preference. The first one present decides, and if its entry is
    // incomplete that is an error; the next target isn't tried.
    for (auto target : kTargets) {
      auto entry = p->find(std::string(target));
      if (entry == p->end()) continue;
      if (!entry->is_object()) return err("the platform entry `{}` is not an object", target);
      auto url = text(*entry, "url");
      auto sig = text(*entry, "signature");
      if (!url) return Error("the `url` field was not set on the updater response");
      if (!sig) return Error("the `signature` field was not set on the updater response");
      r.url = *url;
      r.signature = *sig;
      return r;
    }
    return err("None of the fallback platforms `[\"{}\", \"{}\"]` were found in the response `platforms` object",
               kTargets[0], kTargets[1]);
  }
  auto url = text(j, "url");
  if (!url) return Error("the `url` field was not set on the updater response");
  auto sig = text(j, "signature");
  if (!sig) return Error("the `signature` field was not set on the updater response");
  r.url = *url;
  r.signature = *sig;
  return r;
}

Result<std::string> feed(std::string_view base, std::string_view channel, bool allow_loopback_http) {
  std::string url = fmt::format("{}/{}/latest.json", base, channel);
  if (!secure(url, allow_loopback_http))
    return Error("The configured updater endpoint must use a secure protocol like `https`.");
  return url;
}

// Accepts the bytes only if four things hold: the key ids match, the global signature covers the
// trusted comment, the main signature covers the archive, and the comment names the announced
// version. The version can be relied on only because the comment was checked first.
Status verify(std::string_view pubkey, std::string_view signature, std::span<const uint8_t> bytes,
              std::string_view version) {
  if (sodium_init() < 0) return Error("the signature library couldn't start");
  auto key = decode_pubkey(pubkey);
  if (!key) return std::move(key).error();
  auto sig = decode_signature(signature);
  if (!sig) return std::move(sig).error();
  if (sig->algorithm != "Ed" && sig->algorithm != "ED")
    return err("the update signature uses an unknown algorithm `{}`", hex(sig->algorithm));
  if (sig->key_id != key->key_id)
    return err("the update was signed with key {}, not with this build's key {}", hex(sig->key_id), hex(key->key_id));
  // The trusted comment says which version was signed: it counts only once the global
  // signature vouches for it.
  if (!ed25519_ok(sig->global_signature, sig->signature + sig->trusted_comment, key->key))
    return Error("the update signature's trusted comment doesn't match its global signature");
  std::string_view message(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Declared outside the branch because `message` is a view that may point into it until the
  // signature has been checked.
  std::string digest;
  if (sig->algorithm == "ED") {
    digest.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(), bytes.data(), bytes.size(),
                       nullptr, 0);
    message = digest;
  }
  if (!ed25519_ok(sig->signature, message, key->key))
    return Error("the update's signature doesn't match its archive");
  // The trusted comment is a list of fields separated by tabs. From "timestamp:5", a tab and
  // "version: 1.3.0" this takes "1.3.0"; if the field is repeated, the last one counts.
  std::optional<std::string_view> signed_version;
  std::string_view comment = sig->trusted_comment;
  for (auto field : split(comment, '\t')) {
    if (field.starts_with("version:")) {
      field.remove_prefix(8);
      while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
      signed_version = field;
    }
  }
  if (!signed_version)
    return Error(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
        "Re-sign and re-publish this release, or disable `requireSignedVersion`.");
  // Ties the archive to the announced number: an older archive with a genuine signature fails when
  // the feed offers it as a newer release. "v1.3.0" and "1.3.0" count as equal.
  if (!versions_equal(*signed_version, version))
    return err(
        "The update was signed for version {} but the update endpoint announced version {}. The endpoint response may "
        "have been tampered with to force installing a different release.",
        *signed_version, version);
  return {};
}

// Unpacks a gzip-compressed tar held in memory into `dir`, which must exist. Entries are checked
// and written one at a time, so an error leaves the earlier ones in place and the caller has to
// discard the directory. Links are checked twice, by their text when created and by where they
// really lead at the end.
Status extract(std::span<const uint8_t> archive_bytes, const fs::path& dir, const ExtractLimits& limits) {
  ArchiveReader reader;
  archive* a = reader.a;
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return err("invalid updater binary format: {}", archive_error_string(a));
  uint64_t total = 0, entries = 0;
  std::vector<std::pair<fs::path, mode_t>> directories;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return err("invalid updater binary format: {}", archive_error_string(a));
    // Counts every header, skipped ones included, which bounds the work for an archive of many
    // empty entries that the byte limit wouldn't stop.
    if (++entries > limits.max_entries) return err("the archive holds more than {} entries", limits.max_entries);
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = entry_parts(name);
    if (!parts) return std::move(parts).error();
    if (parts->empty()) continue;  // the archive's own "./"
    // Only the permission bits: setuid, setgid and sticky are dropped.
    mode_t mode = archive_entry_perm(entry) & 0777;
    // A hard link entry can look like a regular file by its type, so it is refused before the
    // switch.
    if (archive_entry_hardlink(entry)) return err("entry `{}` is a hard link, which an update doesn't hold", name);
    MIVONA_TRY_CTX(make_parents(dir, *parts, name), "unpacking the update");
    fs::path path = dir;
    for (const auto& p : *parts) path /= p;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        struct stat st {};
        // The directory may already exist because an earlier entry needed it as a parent; this
        // entry then only supplies its mode. New ones start at 0700, so files can be added
        // whatever mode the archive asks for.
        if (lstat(path.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) return err("entry `{}` is given twice", name);
        } else if (mkdir(path.c_str(), 0700) != 0) {
          return Error::from_errno(errno, fmt::format("creating `{}`", name));
        }
        directories.emplace_back(path, mode);
        break;
      }
      case AE_IFREG: {
        // Refuses an oversized file before writing any of it. The stated size is only a shortcut;
        // write_file counts the real bytes.
        if (archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) > limits.max_bytes)
          return err("the archive unpacks to more than {} bytes", limits.max_bytes);
        MIVONA_TRY_CTX(write_file(a, path, mode, name, total, limits.max_bytes), "unpacking the update");
        break;
      }
      case AE_IFLNK: {
        const char* raw_target = archive_entry_symlink(entry);
        std::string target = raw_target ? raw_target : "";
        if (target.empty() || target[0] == '/') return err("link `{}` leads out of the archive", name);
        // Resolved from the link's own directory, the target must stay in the tree.
        std::vector<std::string> at(parts->begin(), parts->end() - 1);
        // Walks the target by its text alone, starting in the link's directory. For "a/b/link",
        // "../../c" empties the list and then adds "c", which is allowed; a third ".." finds the
        // list empty and is refused.
        for (auto p : split(target, '/')) {
          if (p.empty() || p == ".") continue;
          if (p == "..") {
            if (at.empty()) return err("link `{}` leads out of the archive", name);
            at.pop_back();
          } else {
            at.emplace_back(p);
          }
        }
        if (symlink(target.c_str(), path.c_str()) != 0)
          return Error::from_errno(errno, fmt::format("creating the link `{}`", name));
        break;
      }
      default: return err("entry `{}` is a device, FIFO or socket, which an update doesn't hold", name);
    }
  }
  // A link may still lead out through other links; every one is followed to its end.
  std::error_code ec;
  // Resolved link targets are compared with this path, so it must be free of links itself;
  // otherwise a linked parent directory would make every target look outside.
  fs::path root = fs::canonical(dir, ec);
  if (ec) return Error::from_errno(ec.value(), "unpacking the update");
  // The iterator doesn't descend into linked directories by default, so links that form a loop
  // can't keep it going.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec || !inside(root, resolved))
      return err("link `{}` leads out of the archive", it->path().lexically_relative(root).string());
  }
  if (ec) return Error::from_errno(ec.value(), "unpacking the update");
  // Last, because a read-only directory would have refused its own entries.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    // The owner keeps full access whatever the archive says; without write permission on a
    // directory, a later update couldn't delete the files in it.
    if (chmod(it->first.c_str(), it->second | S_IRWXU) != 0)
      return Error::from_errno(errno, "setting the mode of an unpacked directory");
  }
  return {};
}

namespace {

// The old tree goes; the install's own time says when it was updated.
void finish_swap(const fs::path& previous, const fs::path& installed) {
  // A failure to delete is only logged, because the new tree is already in place and the update
  // has succeeded.
  std::error_code ec;
  fs::remove_all(previous, ec);
  if (ec) logger()->warn("couldn't remove the previous install at {}: {}", previous.string(), ec.message());
  utimensat(AT_FDCWD, installed.c_str(), nullptr, 0);
}

}  // namespace

// Exchanges the two directories in one step, so the install path leads to a complete tree at every
// moment. Afterwards `fresh` names the old tree, which is why it is the one handed to finish_swap
// for removal.
Status swap(const fs::path& fresh, const fs::path& installed) {
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
    finish_swap(fresh, installed);
    return {};
  }
  int e = errno;
  // These three errors mean that the kernel or file system doesn't offer the exchange, and two
  // plain renames are used instead. Any other error would hit those as well and is returned.
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP)
    return Error::from_errno(e, "failed to move the new app into place");
  // The old tree must not wait inside the unpacking directory: that one is removed when the
  // update ends, and with it the only copy left when it can't be put back.
  std::string previous =
      (installed.parent_path() / ("." + installed.filename().string() + ".previous-XXXXXX")).string();
  if (!mkdtemp(previous.data())) return Error::from_errno(errno, "failed to create temporary directory");
  Status moved = replace(fresh, installed, previous);
  if (!moved.ok()) {
    std::error_code ec;
    fs::remove(previous, ec);  // only while empty
  }
  return moved;
}

// The two-step way: the install moves aside, then the new tree takes its place, and the path is
// missing in between. `previous` may exist only as an empty directory, which rename replaces.
Status replace(const fs::path& fresh, const fs::path& installed, const fs::path& previous) {
  if (::rename(installed.c_str(), previous.c_str()) != 0)
    return Error::from_errno(errno, "failed to move the new app into place");
  if (::rename(fresh.c_str(), installed.c_str()) != 0) {
    // Saved because the rename that puts the old tree back may change errno, and the error should
    // tell why the update failed.
    int moved = errno;
    if (::rename(previous.c_str(), installed.c_str()) != 0)
      return err("failed to install the update and to restore the previous app, which was left at {}",
                 previous.string());
    return Error::from_errno(moved, "failed to move the new app into place");
  }
  finish_swap(previous, installed);
  return {};
}

// Unpacks next to the install directory, finds the program in the result, carries over the marker
// and mode, and swaps. Up to the swap, an error leaves the installed tree as it was.
Status install(std::span<const uint8_t> archive, const Installation& installation, const ExtractLimits& limits) {
  fs::path parent = installation.dir.parent_path();
  std::string pattern = (parent / ("." + installation.dir.filename().string() + ".update-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return Error::from_errno(errno, "failed to create temporary directory");
  fs::path temp = pattern;
  // Removes the unpacking directory on every return. After a successful swap that path is gone or
  // holds only the empty wrapper directory, so the new install isn't affected.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{temp};
  struct stat tst {}, ist {};
  // rename can't move a directory between file systems, so this is settled before the work of
  // unpacking.
  if (stat(temp.c_str(), &tst) != 0 || stat(installation.dir.c_str(), &ist) != 0 || tst.st_dev != ist.st_dev)
    return Error("temp directory is not on the same mount point as the app");
  MIVONA_TRY_CTX(extract(archive, temp, limits), "unpacking the update");
  // The archive holds the install tree itself or one directory with it.
  fs::path program = installation.program.filename();
  fs::path root = temp;
  std::error_code ec;
  // is_regular_file follows links, hence the separate is_symlink test in the else branch. In the
  // nested case symlink_status looks at the entries themselves, and the wrapper directory must be
  // the only thing at the top.
  if (!fs::is_regular_file(temp / program, ec)) {
    std::vector<fs::path> top;
    for (const auto& e : fs::directory_iterator(temp, ec)) top.push_back(e.path());
    if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top[0], ec)) ||
        !fs::is_regular_file(fs::symlink_status(top[0] / program, ec)))
      return Error("binary for the current target not found in the archive");
    root = top[0];
  } else if (fs::is_symlink(temp / program, ec)) {
    return Error("binary for the current target not found in the archive");
  }
  // The new tree stays an install of its own, as open to others as the one it replaces.
  if (!fs::exists(root / kInstallMarker, ec)) {
    // find_installation looks for this file at the next start; without it the updated program
    // would stop updating itself.
    MIVONA_TRY_CTX(mivona::files::write_atomic(root / kInstallMarker, "", 0644), "marking the new install");
  }
  // mkdtemp makes directories that only the owner can enter. When the archive has no wrapper
  // directory, that one becomes the install, so other users would be locked out.
  chmod(root.c_str(), ist.st_mode & 0777);
  return swap(root, installation.dir);
}

// --- the cycle -------------------------------------------------------------------------------

void start(platform::App& app) {
  // Build and installation are filled in before the object is registered and aren't changed in
  // this file afterwards, so run and restart read them without the lock; the mutex guards the
  // status.
  auto u = std::make_shared<Updates>();
  if (auto* build = app.try_state<Build>()) u->build = *build;
  if (u->build.version.empty()) u->build.version = std::string(config::kVersion);
  fs::path exe = u->build.executable.empty() ? fs::path("/proc/self/exe") : u->build.executable;
  auto installation = find_installation(exe);
  if (!installation) {
    logger()->info("this build doesn't update itself: {:#}", installation.error());
  } else if (u->build.pubkey.empty()) {
    logger()->info("this build doesn't update itself: it has no update-signing key");
  } else if (u->build.download_base.empty()) {
    logger()->info("this build doesn't update itself: it has no update download base");
  } else {
    u->installation = *installation;
    logger()->info("version {} updates itself in {}", u->build.version, installation->dir.string());
  }
  bool cycle = u->installation.has_value();
  // Registered even when updates are off, with no status set, so current gives none and check
  // returns early. It must come before the call to set, which looks the object up.
  app.manage(u);
  if (!cycle) return;
  set(app, UpdateStatus{UpdateStatus::State::idle, "", ""});
  if (!u->build.periodic_checks) return;
  platform::App* handle = &app;
  // The thread is detached and keeps a bare pointer, so the App has to live as long as the thread
  // may run. It ends when a sleep returns false.
  std::thread([handle] {
    auto clock = mivona::Clock::system();
    if (!clock->sleep_for(kFirstCheck)) return;
    do check(*handle);
    while (clock->sleep_for(kCheckInterval));
  }).detach();
}

// None when start hasn't run or this build doesn't update itself; otherwise a copy of the latest
// status.
std::optional<UpdateStatus> current(platform::App& app) {
  auto* u = app.try_state<Updates>();
  if (!u) return std::nullopt;
  std::lock_guard lock(u->mutex);
  return u->status;
}

// One pass from feed to installed update. It gives the version it installed, none when there is
// nothing newer, or an error. It doesn't guard against a second pass at the same time; check does
// that by claiming the status first.
Result<std::optional<std::string>> run(platform::App& app) {
  auto* u = app.try_state<Updates>();
  if (!u || !u->installation) return Error("this build doesn't update itself");
  const Build& build = u->build;
  settings::UpdateChannel channel = settings::load(app).update_channel;
  auto url = feed(build.download_base, settings::name(channel), build.allow_loopback_http);
  if (!url) return std::move(url).error();
  auto answer = fetch(*url, kMaxFeedBytes, build.ca_file);
  if (!answer) return std::move(answer).error();
  // Status 204 is the feed's way to say there is no release to offer, so it counts as up to date,
  // not as a failure.
  if (answer->status == 204) return std::optional<std::string>();
  if (answer->status < 200 || answer->status > 299) {
    logger()->warn("the update feed answered with status {}", answer->status);
    return Error("Could not fetch a valid release JSON from the remote");
  }
  auto release = parse_release(std::string_view(reinterpret_cast<const char*>(answer->body.data()), answer->body.size()));
  if (!release) return std::move(release).error();
  auto newer = compare_versions(release->version, build.version);
  if (!newer) return std::move(newer).error();
  // Equal and older versions stop here, so switching to a channel that is behind doesn't install a
  // downgrade.
  if (*newer <= 0) {
    logger()->debug("no newer release than {}: the feed offers {}", build.version, release->version);
    return std::optional<std::string>();
  }
  if (!secure(release->url, build.allow_loopback_http))
    return err("the release archive's address `{}` must use a secure protocol like `https`", release->url);

  std::string version = release->version;
  logger()->info("downloading update {} ({})", version, settings::label(channel));
  set(app, UpdateStatus{UpdateStatus::State::downloading, version, ""});
  auto archive = fetch(release->url, kMaxArchiveBytes, build.ca_file);
  if (!archive) return std::move(archive).error();
  if (archive->status < 200 || archive->status > 299)
    return err("Download request failed with status: {}", archive->status);
  // Nothing reaches the disk before the signature holds.
  MIVONA_TRY_CTX(verify(build.pubkey, release->signature, archive->body, version), "verifying the update");
  if (auto r = install(archive->body, *u->installation); !r) return std::move(r).error();
  logger()->info("update {} installed; it takes effect on restart", version);
  return std::optional<std::string>(version);
}

// Blocks until the pass is over, so it belongs on a background thread. The periodic thread, the
// menu and the command all come through here, and the outcome is published, not returned.
void check(platform::App& app) {
  auto* u = app.try_state<Updates>();
  if (!u || !u->installation) {
    logger()->info("update check skipped: this build doesn't update itself");
    return;
  }
  UpdateStatus checking{UpdateStatus::State::checking, "", ""};
  {
    std::lock_guard lock(u->mutex);
    using S = UpdateStatus::State;
    // Test and claim happen under one lock, so of two simultaneous calls only one goes on. Ready
    // also stops a new check: the running build still has its old version number, so the feed
    // would look newer again and the same update would be installed twice. A failed check may be
    // repeated.
    if (u->status && (u->status->state == S::checking || u->status->state == S::downloading ||
                      u->status->state == S::ready))
      return;
    u->status = checking;
  }
  publish(app, checking);
  auto r = run(app);
  if (!r) {
    std::string message = r.error().full();
    logger()->warn("update check failed: {}", message);
    set(app, UpdateStatus{UpdateStatus::State::failed, "", message});
  } else if (!*r) {
    set(app, UpdateStatus{UpdateStatus::State::up_to_date, "", ""});
  } else {
    set(app, UpdateStatus{UpdateStatus::State::ready, **r, ""});
  }
}

// Replaces this process with the installed program and doesn't return on success. If execv fails,
// the old program runs on with its recordings already stopped, and the status stays ready, so it
// can be tried again.
void restart(platform::App& app) {
  auto status = current(app);
  if (!status || status->state != UpdateStatus::State::ready) {
    logger()->debug("restart skipped: no update is ready here");
    return;
  }
  // Checked before the recordings are stopped, so a refused restart changes nothing.
  if (dictation::is_active(app)) {
    logger()->debug("restart skipped: a dictation is running");
    return;
  }
  auto* u = app.try_state<Updates>();
  // A restart must not cut a recording short: its files are finished and its helpers ended.
  recording_sessions::stop_all(app);
  std::vector<std::string> args = u->build.args.empty() ? own_arguments() : u->build.args;
  if (args.empty()) args.push_back(u->installation->program.string());
  // These pointers lead into the strings of `args`, which must not change from here to the exec.
  // execv needs the null at the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  logger()->info("restarting into update {}", status->version);
  // The exec discards this process's memory without running destructors or exit handlers, so log
  // lines still buffered would be lost.
  mivona::log::target("")->flush();
  close_on_exec_all();
  // Uses the path found at start, where the swap has since put the new program. "/proc/self/exe"
  // would still lead to the old file this process was started from.
  execv(u->installation->program.c_str(), argv.data());
  logger()->error("couldn't start the installed program {}: {}", u->installation->program.string(),
                  std::strerror(errno));
}

}  // namespace imp

// Registers the three commands through which the pages follow and drive updates.
void register_commands(commands::Table& table) {
  using commands::Call;
  using commands::Reply;
  table.add({"get_update_status", {"main"}, commands::Runs::sync, [](Call& c) {
               auto s = imp::current(c.app());
               return Reply::json(s ? s->to_json() : UpdateStatus{}.to_json());
             }});
  table.add({"check_for_updates", {"main"}, commands::Runs::async, [](Call& c) {
               // Handed to the runtime's blocking side because a check can take as long as a
               // download. The reply carries no result; pages learn it from the "update" event.
               platform::App& app = c.app();
               app.runtime().run_blocking([&app] { imp::check(app); });
               return Reply::null();
             }});
  table.add({"restart_to_update", {"main"}, commands::Runs::sync, [](Call& c) {
               imp::restart(c.app());
               return Reply::null();
             }});
}

}  // namespace updates
