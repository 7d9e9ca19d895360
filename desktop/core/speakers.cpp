/*
 * Keeps who spoke in a recording as an append-only log of events and derives the speaker list by
 * replaying it. clustering builds the event that groups a track's utterances into voices; edit
 * adds a naming or a separation; upgrade writes the same kinds of events from the old layout.
 * speakers takes the latest clustering of each track, numbers its voices, then applies the edits
 * in log order. Speaker ids come out of that replay and are not stored, so edits refer to
 * utterance ids, which lets them still find their speaker after a track is clustered again.
 */
#include "core/speakers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace speakers {
namespace fs = std::filesystem;
namespace jr = mivona::json_read;

namespace {

constexpr const char* kLog = "events.jsonl";

Json ids_json(const Ids& ids) {
  Json a = Json::array();
  for (const auto& id : ids) a.push_back(id);
  return a;
}

Result<Ids> read_ids(const Json& j) { return jr::sequence<std::string>(j, jr::string); }

Result<Cluster> read_cluster(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Cluster");
  Cluster c;
  // A missing list gives an empty cluster instead of an error; speakers() later leaves such a
  // cluster out.
  if (const Json* u = jr::find(j, "utterances")) READ_INTO(c.utterances, read_ids(*u));
  READ_INTO(c.hint, jr::optional_field(j, "hint", jr::optional_string));
  return c;
}

// The tag is read first and decides which fields are required. An unknown tag is an error, which
// load() turns into a skipped line.
Result<Event> read_event(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "internally tagged enum Event");
  std::string type;
  READ_INTO(type, jr::field(j, "type", jr::string));
  if (type == "clustered") {
    Clustered e;
    READ_INTO(e.at, jr::field(j, "at", jr::u64));
    READ_INTO(e.track, jr::field(j, "track", jr::string));
    READ_INTO(e.model, jr::field(j, "model", jr::string));
    READ_INTO(e.method, jr::field(j, "method", jr::string));
    READ_INTO(e.voices, jr::field(j, "voices", [](const Json& v) { return jr::sequence<Cluster>(v, read_cluster); }));
    return Event{std::move(e)};
  }
  if (type == "named") {
    Named e;
    READ_INTO(e.at, jr::field(j, "at", jr::u64));
    READ_INTO(e.utterances, jr::field(j, "utterances", read_ids));
    READ_INTO(e.name, jr::field(j, "name", jr::string));
    return Event{std::move(e)};
  }
  if (type == "separated") {
    Separated e;
    READ_INTO(e.at, jr::field(j, "at", jr::u64));
    READ_INTO(e.utterances, jr::field(j, "utterances", read_ids));
    return Event{std::move(e)};
  }
  return jr::unknown_variant(type, {"clustered", "named", "separated"});
}

// The old layout's lists, each read whole: one bad element and the list counts as empty.
template <class T, class Read>
std::vector<T> old_list(const Json& record, std::string_view key, Read read) {
  const Json* v = jr::find(record, key);
  if (!v) return {};
  auto list = jr::sequence<T>(*v, read);
  return list ? std::move(*list) : std::vector<T>{};
}

Result<old::Group> read_group(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Group");
  old::Group g;
  READ_INTO(g.id, jr::field(j, "id", jr::string));
  READ_INTO(g.track, jr::field(j, "track", jr::string));
  READ_INTO(g.model, jr::field(j, "model", jr::string));
  READ_INTO(g.method, jr::field(j, "method", jr::string));
  READ_INTO(g.utterances, jr::field(j, "utterances", read_ids));
  READ_INTO(g.hint, jr::optional_field(j, "hint", jr::optional_string));
  return g;
}

// `groups` holds ids of old::Group entries; upgrade looks them up to find the utterances.
Result<old::Speaker> read_old_speaker(const Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct Old");
  old::Speaker s;
  READ_INTO(s.name, jr::optional_field(j, "name", jr::optional_string));
  READ_INTO(s.groups, jr::field(j, "groups", read_ids));
  return s;
}

// An empty list, or ids without a readable time, give the largest value and so sort last.
uint64_t earliest(const Ids& ids) {
  uint64_t best = std::numeric_limits<uint64_t>::max();
  for (const auto& id : ids) best = std::min(best, started(id));
  return best;
}

// Replays a naming: the speaker found through its utterances takes the name and absorbs others who
// already have it. If speaker 1 is "ana" and speaker 3 is named "Ana", the result is one speaker
// "Ana" with voices 1 and 3 and id 1. An event whose utterances match nobody has no effect.
void apply_named(std::vector<Speaker>& list, const Named& e) {
  auto at = find(list, e.utterances);
  if (!at) return;
  Speaker s = std::move(list[*at]);
  // Taken out before the search for equal names, so the speaker can't be merged with itself when
  // it is given the name it already has.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(*at));
  const std::string_view trimmed = mivona::text::trim(e.name);
  // A blank name clears the current one and merges nobody, so unnamed speakers stay apart. The
  // change still counts as the user's.
  s.name = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  s.by = By::user;
  if (!trimmed.empty()) {
    // Only A-Z fold: "Ána" and "ana" stay two people.
    for (auto it = list.begin(); it != list.end();) {
      if (it->name && it->name->size() == trimmed.size() && mivona::text::eq_ignore_ascii_case(*it->name, trimmed)) {
        for (auto& v : it->voices) s.voices.push_back(std::move(v));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::stable_sort(s.voices.begin(), s.voices.end(), [](const Voice& a, const Voice& b) { return a.id < b.id; });
  // A speaker goes by its lowest voice id, which the sort has put in front. There is at least one
  // voice, since find() matched an utterance in it.
  s.id = s.voices.front().id;
  list.push_back(std::move(s));
}

// Undoes a merge: the first voice keeps the speaker's id and name, and the others start over from
// their hints. "Ana" with voices 1, 3 and 4 becomes speaker 1 "Ana" plus speakers 3 and 4, named
// by hint or not at all.
void apply_separated(std::vector<Speaker>& list, const Separated& e) {
  auto at = find(list, e.utterances);
  if (!at) return;
  Speaker& s = list[*at];
  if (s.voices.size() < 2) return;
  // Moved out before the list grows: push_back may reallocate it, after which `s` would dangle.
  std::vector<Voice> rest(std::make_move_iterator(s.voices.begin() + 1), std::make_move_iterator(s.voices.end()));
  s.voices.resize(1);
  for (auto& v : rest) list.push_back(Speaker::of(std::move(v)));
}

}  // namespace

// The counterpart of read_event. Keys and tags have to change in both together, or load() will
// drop the lines written here.
Json to_json(const Event& event) {
  Json j = Json::object();
  if (const auto* c = std::get_if<Clustered>(&event)) {
    j["type"] = "clustered";
    j["at"] = c->at;
    j["track"] = c->track;
    j["model"] = c->model;
    j["method"] = c->method;
    Json voices = Json::array();
    for (const auto& v : c->voices) {
      Json cj = Json::object();
      cj["utterances"] = ids_json(v.utterances);
      mivona::put_optional(cj, "hint", v.hint);
      voices.push_back(std::move(cj));
    }
    j["voices"] = std::move(voices);
  } else if (const auto* n = std::get_if<Named>(&event)) {
    j["type"] = "named";
    j["at"] = n->at;
    j["utterances"] = ids_json(n->utterances);
    j["name"] = n->name;
  } else {
    const auto& s = std::get<Separated>(event);
    j["type"] = "separated";
    j["at"] = s.at;
    j["utterances"] = ids_json(s.utterances);
  }
  return j;
}

Result<Event> parse_event(std::string_view line) {
  auto j = mivona::parse_json_strict(line);
  if (!j) return std::move(j).error();
  return read_event(*j);
}

// Bad input costs as little as one line: a line that doesn't parse is skipped and the rest still
// count. A missing or unreadable file, or text that isn't valid UTF-8, gives an empty history.
std::vector<Event> load(const fs::path& dir) {
  auto text = mivona::files::read_all(dir / kLog);
  if (!text || !mivona::text::is_valid_utf8(*text)) return {};
  std::vector<Event> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Only a line ended by a newline loses its '\r'; an unfinished last line is parsed as it
    // stands.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = parse_event(line)) out.push_back(std::move(*e));
  }
  return out;
}

// Events are written one after another, and the first failure stops the loop. Lines written before
// it stay in the log, so an error doesn't mean that nothing was added.
Status append(const fs::path& dir, const std::vector<Event>& events) {
  const fs::path file = dir / kLog;
  auto opened = mivona::files::open_regular(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return std::move(opened).error().context(fmt::format("couldn't open {}", file.string()));
  const int fd = *opened;
  Status result;
  for (const auto& e : events) {
    const std::string line = to_json(e).dump() + "\n";
    // One write per line: with O_APPEND a line lands whole at the end or fails.
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes is treated as an I/O error, because retrying it could loop for ever.
      if (n <= 0) {
        result = Error::from_errno(n < 0 ? errno : EIO, fmt::format("couldn't write {}", file.string()));
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (!result) break;
  }
  // Closed on failure too, but its error is reported only if the writes succeeded, so the first
  // cause isn't overwritten.
  if (::close(fd) != 0 && result) result = Error::from_errno(errno, fmt::format("couldn't write {}", file.string()));
  return result;
}

// Translates the old record's groups and speakers into events. Without readable groups there is
// nothing to convert, and no log is created.
Status upgrade(const fs::path& dir, const Json& record) {
  const auto groups = old_list<old::Group>(record, "groups", read_group);
  const auto olds = old_list<old::Speaker>(record, "speakers", read_old_speaker);
  if (groups.empty()) return {};
  std::error_code ec;
  // An existing log is left alone: converting again would put the old clustering after newer
  // events, where it would win. The link itself is checked, so even a dangling symbolic link
  // counts as present.
  if (fs::symlink_status(dir / kLog, ec).type() != fs::file_type::not_found && !ec) return {};

  std::vector<Event> events;
  // Indexes, not pointers, because `events` may reallocate as it grows.
  std::vector<std::pair<std::string, size_t>> by_track;  // track -> index in events
  // Groups of one track must share one event, since speakers() keeps only the latest clustering
  // per track; with one event per group, only the last group would survive. Two groups on track A
  // and one on track B give two events, the first with two voices. Model and method come from the
  // track's first group.
  for (const auto& g : groups) {
    Cluster c{g.utterances, g.hint};
    auto it = std::find_if(by_track.begin(), by_track.end(), [&](const auto& p) { return p.first == g.track; });
    if (it != by_track.end()) {
      std::get<Clustered>(events[it->second]).voices.push_back(std::move(c));
    } else {
      by_track.emplace_back(g.track, events.size());
      Clustered e;
      e.track = g.track;
      e.model = g.model;
      e.method = g.method;
      e.voices.push_back(std::move(c));
      events.emplace_back(std::move(e));
    }
  }
  // A named speaker yields one Named event per group. For "Ana" with two groups, the first event
  // names one voice, and the second names the other and merges the two through apply_named.
  // Unnamed speakers add nothing.
  for (const auto& s : olds) {
    if (!s.name) continue;
    for (const auto& g : groups) {
      if (std::find(s.groups.begin(), s.groups.end(), g.id) != s.groups.end()) {
        Named e;
        e.utterances = g.utterances;
        e.name = *s.name;
        events.emplace_back(std::move(e));
      }
    }
  }
  return append(dir, events);
}

std::string_view name(By by) {
  switch (by) {
    case By::clustering: return "clustering";
    case By::hint: return "hint";
    case By::user: return "user";
  }
  return "clustering";
}

// A hint serves as the provisional name, and `by` records where it came from. The voice is moved
// last because id and hint are read from it first.
Speaker Speaker::of(Voice voice) {
  Speaker s;
  s.id = voice.id;
  s.name = voice.hint;
  s.by = voice.hint ? By::hint : By::clustering;
  s.voices.push_back(std::move(voice));
  return s;
}

Json to_json(const Voice& voice) {
  Json j = Json::object();
  j["id"] = voice.id;
  // Written as null when absent, while the event log leaves the key out.
  j["hint"] = voice.hint ? Json(*voice.hint) : Json(nullptr);
  j["utterances"] = ids_json(voice.utterances);
  return j;
}

Json to_json(const Speaker& speaker) {
  Json j = Json::object();
  j["id"] = speaker.id;
  j["name"] = speaker.name ? Json(*speaker.name) : Json(nullptr);
  j["by"] = std::string(name(speaker.by));
  Json voices = Json::array();
  for (const auto& v : speaker.voices) voices.push_back(to_json(v));
  j["voices"] = std::move(voices);
  return j;
}

// The start time is the number after the last hyphen, or the whole id if there is none: "a-1500"
// gives 1500. Trailing characters ("a-12x"), no digits or a number too large for 64 bits give the
// largest value, which sorts last.
uint64_t started(std::string_view id) {
  constexpr uint64_t none = std::numeric_limits<uint64_t>::max();
  const size_t hyphen = id.rfind('-');
  std::string_view digits = hyphen == std::string_view::npos ? id : id.substr(hyphen + 1);
  // from_chars doesn't accept a plus sign, so one is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return none;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return none;
  return value;
}

// Picks the speaker that shares the most utterances with the event. For u1, u2 and u3, a speaker
// with u2 and u3 beats one with only u1, so a match survives a clustering that split the voice
// differently. No shared utterance means no match.
std::optional<size_t> find(const std::vector<Speaker>& list, const Ids& utterances) {
  if (list.empty() || utterances.empty()) return std::nullopt;
  const std::set<std::string, std::less<>> wanted(utterances.begin(), utterances.end());
  std::optional<size_t> best;
  size_t best_count = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    size_t count = 0;
    for (const auto& v : list[i].voices) {
      for (const auto& u : v.utterances) count += wanted.count(u);
    }
    // Strictly greater, so the earlier speaker in the list wins a tie and one without shared
    // utterances is not chosen.
    if (count > best_count) {
      best = i;
      best_count = count;
    }
  }
  return best;
}

std::vector<Speaker> speakers(const std::vector<Event>& events) {
  // The latest clustering of each track; the map orders tracks by name, so clusters of two
  // tracks that start together come out the same way whatever order the log holds.
  std::map<std::string, const Clustered*, std::less<>> latest;
  for (const auto& e : events) {
    // Latest by place in the log, not by `at`. The pointers stay valid because `events` isn't
    // changed during the call.
    if (const auto* c = std::get_if<Clustered>(&e)) latest[c->track] = c;
  }
  struct Found {
    uint64_t start;
    const Cluster* cluster;
  };
  std::vector<Found> found;
  for (const auto& [track, event] : latest) {
    for (const auto& c : event->voices) {
      // Clusters without utterances get no number: they have no start to sort by, and no edit
      // could find them.
      if (!c.utterances.empty()) found.push_back({earliest(c.utterances), &c});
    }
  }
  // Stable, so voices with equal starts keep the order of their tracks, then their order within
  // the clustering.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });

  std::vector<Speaker> list;
  uint32_t next = 1;
  // Numbers run from 1 across all tracks by start: voices that begin at 300 and 100 become 2 and
  // 1.
  for (const auto& f : found) list.push_back(Speaker::of(Voice{next++, f.cluster->hint, f.cluster->utterances}));

  // All edits are replayed, even those logged before the latest clustering; a name given earlier
  // thus carries over to the new voices. Log order matters, as a separation splits only what
  // earlier namings have merged.
  for (const auto& e : events) {
    if (const auto* n = std::get_if<Named>(&e)) apply_named(list, *n);
    else if (const auto* s = std::get_if<Separated>(&e)) apply_separated(list, *s);
  }
  // Namings and separations append to the end of the list, so the id order has to be restored.
  std::stable_sort(list.begin(), list.end(), [](const Speaker& a, const Speaker& b) { return a.id < b.id; });
  return list;
}

// Groups a track's utterances by the label found under their start time. Utterances of another
// track, without a model or without a label are left out. Labels only serve to group; the event
// stores the voices in order of first appearance.
Clustered clustering(const std::vector<Heard>& transcript, const Hinted& hinted, uint64_t at,
                     const std::string& track, const std::string& method,
                     const std::map<uint64_t, uint32_t>& labels) {
  struct Group {
    uint32_t label;
    Ids utterances;
    // Hinted names with their counts, in the order each reached its present count last:
    // the front of the largest count is the name that got there first.
    std::vector<std::pair<std::string, size_t>> counts;
    std::optional<std::string> leader;
    size_t leader_count = 0;
  };
  Clustered event;
  event.at = at;
  event.track = track;
  event.method = method;
  std::vector<Group> groups;
  for (const auto& u : transcript) {
    if (u.speaker != track || !u.model) continue;
    auto label = labels.find(u.start_ms);
    if (label == labels.end()) continue;
    event.model = *u.model;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.label == label->second; });
    // insert returns the new element's position; the old iterator may be invalid after the vector
    // grows.
    if (g == groups.end()) g = groups.insert(groups.end(), Group{label->second, {}, {}, std::nullopt, 0});
    g->utterances.push_back(u.id);
    if (!hinted) continue;
    auto name = hinted(u.start_ms, u.end_ms);
    if (!name) continue;
    auto c = std::find_if(g->counts.begin(), g->counts.end(), [&](const auto& p) { return p.first == *name; });
    if (c == g->counts.end()) c = g->counts.insert(g->counts.end(), {*name, 0});
    // A name takes the lead only by passing the leader, so among equal counts the one that
    // reached the count first keeps it.
    if (++c->second > g->leader_count) {
      // With the hints Ana, Ben, Ben, Ana, Ana leads at 1, Ben takes over at 2, and the second Ana
      // only draws level, so Ben stays.
      g->leader = c->first;
      g->leader_count = c->second;
    }
  }
  // A group that received no hint has an empty leader and becomes a cluster without one.
  for (auto& g : groups) event.voices.push_back(Cluster{std::move(g.utterances), std::move(g.leader)});
  return event;
}

// The voice numbers are positions within this event, from 1. They can differ from the speaker ids,
// which speakers() assigns across all tracks.
Told told(const Clustered& event) {
  Told t;
  t.label = fmt::format("Told {} voices apart on {} ({})", event.voices.size(), event.track, event.method);
  for (size_t i = 0; i < event.voices.size(); ++i) {
    const auto& v = event.voices[i];
    if (i) t.detail += '\n';
    t.detail += fmt::format("voice {}: {} utterances", i + 1, v.utterances.size());
    if (v.hint) t.detail += fmt::format(", shown as {}", *v.hint);
  }
  return t;
}

// The name is copied on each call, so the Edit can be used more than once. It is stored as given;
// trimming happens at replay.
Edit naming(uint64_t at, std::string name) {
  return [at, name = std::move(name)](Ids utterances) -> Event { return Named{at, std::move(utterances), name}; };
}

Edit separating(uint64_t at) {
  return [at](Ids utterances) -> Event { return Separated{at, std::move(utterances)}; };
}

// Replays the log to turn the id into utterances, then appends the event that `make` builds from
// them. An unknown id fails before anything is written. Ids belong to the current state of the
// log, so a caller should use one from an up-to-date list.
Status edit(const fs::path& dir, uint32_t id, const Edit& make) {
  const auto list = speakers(load(dir));
  auto it = std::find_if(list.begin(), list.end(), [&](const Speaker& s) { return s.id == id; });
  if (it == list.end()) return mivona::err("there's no speaker {}", id);
  Ids utterances;
  // Utterances of all the speaker's voices go in, so that at replay the merged speaker as a whole
  // is the best match.
  for (const auto& v : it->voices) utterances.insert(utterances.end(), v.utterances.begin(), v.utterances.end());
  return append(dir, {make(std::move(utterances))});
}

}  // namespace speakers
