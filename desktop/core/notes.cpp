#include "core/notes.hpp"

#include "base/json_read.hpp"

namespace notes {

namespace jr = mivona::json_read;

mivona::Json to_json(const SentNote& n) {
  mivona::Json j = mivona::Json::object();
  j["id"] = n.id;
  j["url"] = n.url;
  j["style"] = n.style;
  j["sentAt"] = n.sent_at;
  return j;
}

mivona::Result<SentNote> read_sent_note(const mivona::Json& j) {
  if (!j.is_object()) return jr::invalid_type(j, "struct SentNote");
  SentNote n;
  READ_INTO(n.id, jr::field(j, "id", jr::string));
  READ_INTO(n.url, jr::field(j, "url", jr::string));
  READ_INTO(n.style, jr::field(j, "style", jr::string));
  READ_INTO(n.sent_at, jr::field(j, "sentAt", jr::u64));
  return n;
}

}  // namespace notes
