// Notes made from recordings on the user's account: the record of a note the service made
// from a recording, kept in that recording's metadata.
//
// Sending a recording to the service isn't built on this system yet; only the stored record
// is.
//
// Threads: any (plain values).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace notes {

// The note made from a recording: all four keys written, all four required on read.
struct SentNote {
  std::string id;   // the service's note id
  std::string url;  // the note's web page
  std::string style;
  uint64_t sent_at = 0;  // ms since the Unix epoch
};

mivona::Json to_json(const SentNote& n);
mivona::Result<SentNote> read_sent_note(const mivona::Json& j);

}  // namespace notes
