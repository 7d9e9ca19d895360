// The provenance record a recording carries: on which system, computer and hardware it was
// made, with which version of the program, in which time zone, for which meeting
// application or from which imported file, and who made its transcript with which model.
// The computer's description is worked out once per process from files and system calls
// (os-release, the pretty host name, the DMI product name); no program is run for it.
//
// Threads: any. `warm` is the body of a plain thread the set-up step starts; the first
// caller of `this_computer` (or `here`) does the work and later callers read its result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace source {

// Who made the transcript, with which recogniser model.
struct Transcription {
  std::string by;
  std::string model;
};

struct Source {
  std::string platform;      // the system's pretty name ("Debian GNU/Linux 12 (bookworm)")
  std::string device;        // the computer's pretty host name
  std::string model;         // the hardware's product name
  std::string app_version;   // the program's semantic version
  std::string time_zone;     // "Area/City"; empty when it can't be read
  std::optional<std::string> meeting_bundle;  // a meeting recording's application
  std::optional<std::string> file;            // an imported media file's name
  Transcription transcription;
};

// Keys in the order of the fields; `meetingBundle` and `file` left out when absent.
mivona::Json to_json(const Source& s);
// Every key may be missing (empty text, absent); a key given twice or a value of the wrong
// type fails the whole record.
mivona::Result<Source> read_source(const mivona::Json& j);

// This computer: platform, device and model as `Source` holds them.
struct Computer {
  std::string platform;
  std::string device;
  std::string model;
};

// Works the description out on first use; every later call returns the same at once.
const Computer& this_computer();

// The provenance of something made now on this computer, without meeting application or
// file. Never fails: what can't be read stays empty.
Source here(platform::App& app);

// Makes sure the computer's description exists, then returns.
void warm();

// The parts, reachable for tests.
namespace imp {
// The description read from the files under `root` ("/" for this computer): os-release's
// PRETTY_NAME, machine-info's PRETTY_HOSTNAME (else the static host name, else the kernel's
// when `root` is "/") and the DMI product name.
Computer describe(const std::filesystem::path& root);
// The value of one key of an os-release style file (shell-quoted values); empty when absent.
std::string env_value(std::string_view text, std::string_view key);
// The time zone from the target of the /etc/localtime link: what follows the first
// "zoneinfo/"; empty when the target holds none.
std::string time_zone_of(std::string_view link_target);
// The time zone of the link at `localtime`; empty when it isn't a readable symbolic link.
std::string time_zone(const std::filesystem::path& localtime = "/etc/localtime");
}  // namespace imp

}  // namespace source
