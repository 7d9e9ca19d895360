// Speakers of a recording: the speaker event log ("events.jsonl" in the recording's
// directory) and the speaker list folded from it.
//
// The log only grows: clustering a track appends a `clustered` event, naming a speaker a
// `named` event, splitting a speaker into its voices a `separated` event. Events name
// utterances by id ("others-12840"), never speakers by number, so a name stays with whoever
// said the same words when a track is clustered again. The list the main window shows is
// folded afresh from the whole log each time:
//
//   auto list = speakers::speakers(speakers::load(dir));
//   speakers::edit(dir, 2, speakers::naming(now_ms, "Ana"));
//
// Callers pass the recording's directory; resolving and checking a recording id is the
// recordings store's job. Pure functions are safe anywhere; the file operations run on the
// main thread (the engine page's and the main window's commands), so appends never
// interleave and the file is not locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace speakers {

using mivona::Error;
using mivona::Json;
using mivona::Result;
using mivona::Status;
using Ids = std::vector<std::string>;

// One voice inside a `clustered` event: the utterances heard in it, in transcript order, and
// the participant's name the speaking hints gave it.
struct Cluster {
  Ids utterances;
  std::optional<std::string> hint;
};

// What clustering told apart on one track.
struct Clustered {
  uint64_t at = 0;  // milliseconds since the Unix epoch (0 from the upgrade)
  std::string track;
  std::string model;
  std::string method;
  std::vector<Cluster> voices;
};

// The user named the speaker who said these utterances; the name as typed.
struct Named {
  uint64_t at = 0;
  Ids utterances;
  std::string name;
};

// The user split the speaker who said these utterances into its voices.
struct Separated {
  uint64_t at = 0;
  Ids utterances;
};

using Event = std::variant<Clustered, Named, Separated>;

// One line of the log: compact JSON tagged by "type", keys in declared order, a cluster's
// "hint" left out when none.
Json to_json(const Event& event);
// Reads one line. Every key of the variant is required (a cluster's may be left out); a key
// given twice, an unknown "type" or a value of the wrong type (a negative or fractional "at")
// is an error.
Result<Event> parse_event(std::string_view line);

// The log of a recording directory in file order. Never fails: a missing or unreadable log,
// or one that isn't UTF-8, is empty; lines that don't read as events are skipped.
std::vector<Event> load(const std::filesystem::path& dir);
// Appends the events, one line each, creating the log (0600) when missing; the directory is
// not created. An empty list still creates the log. A failed write stops there; the lines
// written before it stay.
Status append(const std::filesystem::path& dir, const std::vector<Event>& events);

// The older record layout kept voice groups and speaker names in "recording.json".
namespace old {
struct Group {
  std::string id;
  std::string track;
  std::string model;
  std::string method;
  Ids utterances;
  std::optional<std::string> hint;
};
struct Speaker {
  std::optional<std::string> name;
  Ids groups;
};
}  // namespace old

// Writes, once, the events the old keys "groups" and "speakers" of a parsed "recording.json"
// stand for: nothing when there are no groups (a malformed list counts as empty) or when the
// directory already has a log.
Status upgrade(const std::filesystem::path& dir, const Json& record);

// A recording's speakers as the main window shows them.
struct Voice {
  uint32_t id = 0;
  std::optional<std::string> hint;
  Ids utterances;
};

enum class By { clustering, hint, user };
std::string_view name(By by);

struct Speaker {
  uint32_t id = 0;  // always the id of its first voice
  std::optional<std::string> name;
  By by = By::clustering;
  std::vector<Voice> voices;  // at least one

  // A speaker of one voice, named by its hint when it has one.
  static Speaker of(Voice voice);
};

// {"id","hint","utterances"} and {"id","name","by","voices"}; absent names as null.
Json to_json(const Voice& voice);
Json to_json(const Speaker& speaker);

// The start in milliseconds after an utterance id's last hyphen; the largest 64-bit value
// when that isn't a plain decimal number (so it sorts after every real start).
uint64_t started(std::string_view utterance_id);

// The speaker holding the most of these utterances (the first in the list among equals);
// none when no speaker holds any.
std::optional<size_t> find(const std::vector<Speaker>& list, const Ids& utterances);

// Folds a log: the latest clustering of each track makes the voices, numbered 1, 2, ... by
// their earliest start (equal starts: the track's name in byte order, then the event's
// order); then every `named` and `separated` event is applied in log order. Sorted by id.
std::vector<Speaker> speakers(const std::vector<Event>& events);

// One utterance of a recording's transcript, as much of it as clustering needs.
struct Heard {
  std::string id;
  std::string speaker;  // the track
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::optional<std::string> model;  // the fingerprint's model; none without a fingerprint
};

// The name the speaking hints give the span [start, end] of an utterance, if any.
using Hinted = std::function<std::optional<std::string>(uint64_t start_ms, uint64_t end_ms)>;

// The `clustered` event for a track from the engine page's labels (utterance start -> label):
// the track's fingerprinted, labelled utterances grouped by label in transcript order, each
// group hinted with the name most of its utterances were hinted (equal counts: the name that
// reached that count first). No labels or no fingerprints give an event with no voices.
Clustered clustering(const std::vector<Heard>& transcript, const Hinted& hinted, uint64_t at,
                     const std::string& track, const std::string& method,
                     const std::map<uint64_t, uint32_t>& labels);

// The debug panel's text for a clustering: "Told {} voices apart on {} ({})" and one line per
// voice ("voice {}: {} utterances[, shown as {}]").
struct Told {
  std::string label;
  std::string detail;
};
Told told(const Clustered& event);

// Turns the utterances of the speaker being edited into the event to append.
using Edit = std::function<Event(Ids utterances)>;
Edit naming(uint64_t at, std::string name);
Edit separating(uint64_t at);

// Folds the directory's log, finds speaker `id` ("there's no speaker {}") and appends the
// event made from all its utterances, voice by voice.
Status edit(const std::filesystem::path& dir, uint32_t id, const Edit& make);

}  // namespace speakers
