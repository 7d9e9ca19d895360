/*
 * Builds the provenance record of a recording and converts it to and from JSON. here() combines
 * three sources: the computer's description, worked out once by imp::describe and shared through
 * this_computer; the time zone, read on each call; and constants for the program version and the
 * recogniser. The functions in imp do the reading and parsing, and take a root, a path or plain
 * text so that they can run on other input than the live system. What can't be read becomes empty
 * text instead of an error.
 */
#include "core/source.hpp"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <system_error>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace source {

namespace fs = std::filesystem;
namespace jr = mivona::json_read;
using mivona::Json;

namespace {

// The recogniser this program ships: the transcript is made on this computer.
constexpr std::string_view kBy = "device";
// Goes into each record that here() makes, so it must change together with the recogniser. Records
// read back keep the text they were stored with.
constexpr std::string_view kModel = "parakeet-tdt-0.6b-v3-int8";

// A text read from a file as UTF-8 (bad bytes replaced), trimmed; empty when unreadable.
std::string read_trimmed(const fs::path& file) {
  auto text = mivona::files::read_system_file(file);
  if (!text) return "";
  return std::string(mivona::text::trim(mivona::text::encode(mivona::text::decode(*text))));
}

// The same treatment as read_trimmed, for text already in memory.
std::string clean(std::string_view s) {
  return std::string(mivona::text::trim(mivona::text::encode(mivona::text::decode(s))));
}

// Written once, inside the call_once of this_computer; other code should go through that function,
// or it may see the slot before it is filled.
Computer& computer_slot() {
  static Computer c;
  return c;
}

}  // namespace

Json to_json(const Source& s) {
  Json j = Json::object();
  j["platform"] = s.platform;
  j["device"] = s.device;
  j["model"] = s.model;
  j["appVersion"] = s.app_version;
  j["timeZone"] = s.time_zone;
  mivona::put_optional(j, "meetingBundle", s.meeting_bundle);
  mivona::put_optional(j, "file", s.file);
  j["transcription"] = Json::object();
  j["transcription"]["by"] = s.transcription.by;
  j["transcription"]["model"] = s.transcription.model;
  return j;
}

// Unknown keys are skipped, at the top level and inside `transcription`, so a record with
// additional fields still reads.
mivona::Result<Source> read_source(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Source");
  Source s;
  for (const auto& [key, v] : j.items()) {
    if (key == "platform") READ_INTO(s.platform, jr::string(v));
    else if (key == "device") READ_INTO(s.device, jr::string(v));
    else if (key == "model") READ_INTO(s.model, jr::string(v));
    else if (key == "appVersion") READ_INTO(s.app_version, jr::string(v));
    else if (key == "timeZone") READ_INTO(s.time_zone, jr::string(v));
    else if (key == "meetingBundle") READ_INTO(s.meeting_bundle, jr::optional_string(v));
    else if (key == "file") READ_INTO(s.file, jr::optional_string(v));
    else if (key == "transcription") {
      // A missing `transcription` is fine, but a null one is not an object and fails the record.
      if (!v.is_object()) return jr::invalid_type(v, "struct Transcription");
      for (const auto& [k, t] : v.items()) {
        if (k == "by") READ_INTO(s.transcription.by, jr::string(t));
        else if (k == "model") READ_INTO(s.transcription.model, jr::string(t));
      }
    }
  }
  return s;
}

const Computer& this_computer() {
  static std::once_flag once;
  // Callers that arrive while describe runs wait here until it is done. After that nothing writes
  // to the slot, so the returned reference can be read without a lock.
  std::call_once(once, [] { computer_slot() = imp::describe("/"); });
  return computer_slot();
}

Source here(platform::App&) {
  const Computer& c = this_computer();
  Source s;
  s.platform = c.platform;
  s.device = c.device;
  s.model = c.model;
  s.app_version = std::string(config::kVersion);
  // Read anew each time, unlike the cached description, so a zone changed while the program runs
  // shows up in the next record.
  s.time_zone = imp::time_zone();
  s.transcription = {std::string(kBy), std::string(kModel)};
  return s;
}

void warm() { (void)this_computer(); }

namespace imp {

// The first line that assigns the key decides, even if its value is empty; later assignments are
// not looked at.
std::string env_value(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = mivona::text::trim(text.substr(pos, end - pos));
    // Moved on before the checks below, so that `continue` goes to the next line. On the last line
    // it ends past the text, which stops the loop.
    pos = end + 1;
    // The size check keeps line[key.size()] in range. The '=' must follow the key directly:
    // looking for NAME, neither NAME_X=1 nor PRETTY_NAME=x matches.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    std::string value;
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // `quote` holds the open quote character, or 0 outside quotes. Quotes are dropped, and a
      // backslash makes the next character literal except within single quotes: "a\"b" gives a"b,
      // while 'a\b' keeps its backslash. A backslash at the very end is kept.
      if (quote == 0 && (c == '"' || c == '\'')) quote = c;
      else if (quote != 0 && c == quote) quote = 0;
      else if (quote != '\'' && c == '\\' && i + 1 < raw.size()) value += raw[++i];
      else value += c;
    }
    return value;
  }
  return "";
}

Computer describe(const fs::path& root) {
  Computer c;
  // The paths are relative on purpose: joining `root` with an absolute path would discard `root`.
  auto text = mivona::files::read_system_file(root / "etc/os-release");
  if (!text) text = mivona::files::read_system_file(root / "usr/lib/os-release");
  if (text) c.platform = clean(env_value(*text, "PRETTY_NAME"));

  if (auto info = mivona::files::read_system_file(root / "etc/machine-info")) c.device = clean(env_value(*info, "PRETTY_HOSTNAME"));
  if (c.device.empty()) c.device = read_trimmed(root / "etc/hostname");
  // Only for the live system; for another root the kernel's name would describe the wrong
  // computer.
  if (c.device.empty() && root == fs::path("/")) {
    // Zeroed and one byte longer than the length passed on, so the name is terminated even if it
    // was cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0) c.device = clean(name);
  }

  c.model = read_trimmed(root / "sys/class/dmi/id/product_name");
  return c;
}

// For "../usr/share/zoneinfo/Europe/Berlin" the result is "Europe/Berlin".
std::string time_zone_of(std::string_view link_target) {
  std::string target = mivona::text::encode(mivona::text::decode(link_target));
  constexpr std::string_view kMark = "zoneinfo/";
  size_t at = target.find(kMark);
  if (at == std::string::npos) return "";
  return target.substr(at + kMark.size());
}

// Reads the link's own target without following it further. A regular file or a missing link sets
// `ec` and gives empty text.
std::string time_zone(const fs::path& localtime) {
  std::error_code ec;
  fs::path target = fs::read_symlink(localtime, ec);
  if (ec) return "";
  return time_zone_of(target.native());
}

}  // namespace imp

}  // namespace source
