/*
 * Turns a byte stream into requests and replies. serve cuts the input at line feeds, decode checks
 * a line and builds the Request, the handler answers it, and reply_line and write_all send the
 * result before the next line is looked at. A line that decode refuses leaves no trace in the
 * output, so callers match replies by id and not by position.
 */
#include "requests.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/text.hpp"

namespace cleanup_helper {
namespace {

using mivona::Json;

// A string, or null/absent (none); anything else refuses the request.
bool optional_string(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An empty result has two meanings, told apart by `ok`: true for a null context, which is allowed,
// and false for a malformed one, which refuses the whole request.
std::optional<Context> decode_context(const Json& j, bool& ok) {
  ok = true;
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return ok = false, std::nullopt;
  Context c;
  ok = optional_string(j, "app", c.app) && optional_string(j, "window", c.window) &&
       optional_string(j, "before", c.before) && optional_string(j, "after", c.after);
  if (!ok) return std::nullopt;
  if (auto it = j.find("vocabulary"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return ok = false, std::nullopt;
    std::vector<std::string> terms;
    for (const Json& t : *it) {
      if (!t.is_string()) return ok = false, std::nullopt;
      terms.push_back(t.get<std::string>());
    }
    c.vocabulary = std::move(terms);
  }
  return c;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may take only part of the bytes, so the loop goes on with the rest. A result of 0
    // counts as failure, or the loop could spin forever.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<Request> decode(std::string_view line) {
  if (line.size() > kMaxLine || !mivona::text::is_valid_utf8(line)) return std::nullopt;
  auto parsed = mivona::parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  Request r;
  auto id = j.find("id");
  if (id == j.end()) return std::nullopt;
  // The JSON library stores non-negative integers as unsigned, so this branch takes the negative
  // ones. The next one refuses values above the signed range: 9223372036854775807 passes,
  // 9223372036854775808 doesn't.
  if (id->is_number_integer() && !id->is_number_unsigned()) {
    r.id = id->get<int64_t>();
  } else if (id->is_number_unsigned() && id->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    r.id = static_cast<int64_t>(id->get<uint64_t>());
  } else {
    return std::nullopt;
  }
  auto op = j.find("op");
  // A missing op drops the line too, but an unknown one passes, for the handler to answer.
  if (op == j.end() || !op->is_string()) return std::nullopt;
  r.op = op->get<std::string>();
  if (!optional_string(j, "text", r.text)) return std::nullopt;
  if (auto c = j.find("context"); c != j.end()) {
    bool ok = true;
    r.context = decode_context(*c, ok);
    if (!ok) return std::nullopt;
  }
  return r;
}

std::string reply_line(Reply reply, int64_t id) {
  reply["id"] = id;
  // Line feeds inside strings are escaped by the dump, so the one added below is the only one in
  // the line.
  std::string line = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

int serve(int in, int out, const std::function<Reply(const Request&)>& handle) {
  std::string line;
  bool oversize = false;  // the current line passed kMaxLine: drop it up to its line feed
  auto finish_line = [&]() -> bool {
    if (!oversize) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto request = decode(line)) {
        if (!write_all(out, reply_line(handle(*request), request->id))) {
          std::fprintf(stderr, "mivona-cleanup: couldn't write a reply: %s\n", std::strerror(errno));
          return false;
        }
      }
    }
    line.clear();
    oversize = false;
    return true;
  };

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "mivona-cleanup: couldn't read the requests: %s\n", std::strerror(errno));
      return 1;
    }
    if (n == 0) {
      // Input may end without a line feed; what has gathered by then is still treated as a line.
      if ((!line.empty() || oversize) && !finish_line()) return 1;
      return 0;
    }
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view head = chunk.substr(0, lf);
      if (!oversize) {
        // One byte over the limit is enough to know; a CR that the line feed would strip
        // still counts, which only matters at exactly the limit.
        size_t room = kMaxLine + 2 - line.size();
        // Keeps `line` at kMaxLine + 2 bytes or fewer, so the subtraction above can't wrap. A line
        // that ends up slightly over the limit is left for decode to refuse.
        if (head.size() > room) {
          oversize = true;
          line.clear();
        } else {
          line.append(head);
        }
      }
      // The unfinished line stays in `line`, and the next read adds to it.
      if (lf == std::string_view::npos) break;
      if (!finish_line()) return 1;
      chunk.remove_prefix(lf + 1);
    }
  }
}

}  // namespace cleanup_helper
