// Updates: the cycle that checks for a newer build, downloads it and restarts into it, and
// its status as the tray and the pages show it.
//
// An installed Mivona is one directory of its own (`lib/mivona` of the install prefix: the
// program, its libraries, `resources/` with the helpers), marked by the file `kInstallMarker`
// and found as the running executable's folder; the prefix's `bin/mivona-desktop` is a link
// into it, so it survives the directory being replaced.
// A check reads the channel's feed ("latest.json"), downloads the release archive into
// memory, verifies its minisign signature with the built-in key (and the version the signer
// put in the trusted comment), and only then unpacks it into a sibling directory of the
// install and swaps the two in one atomic exchange. The running process is unchanged until
// `restart` replaces it in place with the installed program.
//
// A build-tree run, an install directory the user can't write (a system package) or a build
// without an update key doesn't update itself: its status stays none (read as
// "unavailable"); nothing ever asks for elevated rights.
//
// Threads: start on the main thread (the set-up step); current on any thread; check on the
// task runtime or the update thread (it blocks); restart on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace commands {
class Table;
}

namespace updates {

// Tagged by "state": "unavailable" (this build doesn't update itself), "idle", "checking",
// "upToDate", "downloading" with "version", "ready" with "version", "failed" with "message".
struct UpdateStatus {
  enum class State { unavailable, idle, checking, up_to_date, downloading, ready, failed };
  State state = State::unavailable;
  std::string version;
  std::string message;
  mivona::Json to_json() const;
};

// Stores the status, refreshes the tray's update item and emits event `update` to every
// window. Every change of the status goes through here.
void set(platform::App& app, UpdateStatus status);

// `get_update_status`, `check_for_updates`, `restart_to_update`.
void register_commands(commands::Table& table);

namespace imp {

// The file that marks a directory as an install of Mivona's own, which the update may
// replace whole; `make install` writes it (a build tree never holds it).
inline constexpr std::string_view kInstallMarker = ".mivona-install";
// Feed addresses are "{base}/{channel}/latest.json".
inline constexpr std::string_view kDownloadBase = "https://downloads.mivona.app/desktop";
// The feed's platform entries for this computer, looked up in this order.
inline constexpr std::string_view kTargets[] = {"linux-x86_64-app", "linux-x86_64"};

// What the build brings: registered by lib before the set-up runs.
struct Build {
  std::string version;                       // the running program's version
  std::string pubkey;                        // Base64 of a minisign public-key file; empty: none
  std::string download_base{kDownloadBase};  // https only
  std::vector<std::string> args;             // the program's own arguments, argv[0] first
  std::filesystem::path executable;          // empty: /proc/self/exe
  bool allow_loopback_http = false;          // tests serve the feed over plain loopback HTTP
  bool periodic_checks = true;               // the update thread (tests check by hand)
};

// Where the running program is installed, when it can update itself.
struct Installation {
  std::filesystem::path dir;      // the install directory (holds the program and the marker)
  std::filesystem::path program;  // dir/mivona-desktop
};

// The shared state: the status behind one mutex, and what a check needs.
struct Updates {
  std::mutex mutex;
  std::optional<UpdateStatus> status;
  Build build;
  std::optional<Installation> installation;
};

// Why the executable can't update itself, as an error; or its installation.
mivona::Result<Installation> find_installation(const std::filesystem::path& executable);

// Semantic versions compared field by field: major, minor, patch, pre-release (none ranks
// above any), build metadata (none ranks below any). <0, 0, >0.
mivona::Result<int> compare_versions(std::string_view a, std::string_view b);

// The release a feed offers.
struct Release {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
};
// Parses a feed body ("latest.json").
mivona::Result<Release> parse_release(std::string_view body);
// "{base}/{channel}/latest.json", or an error when that isn't an https address.
mivona::Result<std::string> feed(std::string_view base, std::string_view channel, bool allow_loopback_http = false);

// Checks `signature` (Base64 of a minisign signature file) over `bytes` with `pubkey` (Base64
// of a minisign public-key file): algorithm, key id, the global signature over the trusted
// comment, the signature of the bytes, and last the "version:" field of the trusted comment
// against `version`.
mivona::Status verify(std::string_view pubkey, std::string_view signature, std::span<const uint8_t> bytes,
                      std::string_view version);

struct ExtractLimits {
  uint64_t max_bytes = 2ull << 30;  // unpacked size of every file together
  uint64_t max_entries = 100'000;
};
// Unpacks a tar.gz held in memory into `dir`, which must exist and be empty. Refuses `..`,
// absolute paths, links that lead out of `dir`, hard links, device files, FIFOs and sockets;
// drops the setuid, setgid and sticky bits.
mivona::Status extract(std::span<const uint8_t> archive, const std::filesystem::path& dir,
                       const ExtractLimits& limits = {});

// The rename system calls the swap uses (tests refuse some of them).
struct Renamer {
  std::function<int(const char* from, const char* to)> exchange;  // renameat2 RENAME_EXCHANGE
  std::function<int(const char* from, const char* to)> move;      // rename
  static Renamer system();
};
// Puts the tree at `fresh` in the place of `installed` (same file system): one atomic
// exchange, or where the file system can't exchange, the old tree moved aside and the new one
// moved in, the old one put back when that fails. The previous tree is removed afterwards.
mivona::Status swap(const std::filesystem::path& fresh, const std::filesystem::path& installed,
                    const Renamer& renamer = Renamer::system());

// Unpacks a verified archive beside the installation and swaps it in.
mivona::Status install(std::span<const uint8_t> archive, const Installation& installation,
                       const ExtractLimits& limits = {});

void start(platform::App& app);
// None before `start` ran, or when this build doesn't update itself.
std::optional<UpdateStatus> current(platform::App& app);
// One check with its gate: skipped while checking, downloading or ready. Never fails towards
// its caller; its outcome is the new status.
void check(platform::App& app);
// The body of one check: none when no newer release, else the installed version.
mivona::Result<std::optional<std::string>> run(platform::App& app);
// Restarts into the installed build, only when the status is ready and no dictation runs:
// running recordings are finished first, then the installed program replaces this process
// with the original arguments. Returns only when no restart happened.
void restart(platform::App& app);

}  // namespace imp
}  // namespace updates
