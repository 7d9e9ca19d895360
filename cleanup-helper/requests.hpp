// The clean-up helper's protocol: one JSON request per line on standard input, one compact
// JSON reply per line on standard output, written and flushed before the next line is read.
//
// A line that is not a valid request is dropped without a reply: not a JSON object, no `id`,
// an `id` that isn't an integer within the signed 64-bit range, an `op` that isn't a string,
// a `text` that is neither a string nor null, a `context` that is neither an object nor null
// or holds a member of the wrong type, a repeated key, bytes that aren't UTF-8, or a line
// longer than kMaxLine. Keys not named here are ignored; a carriage return before the line
// feed is dropped.
//
// Replies are always one line of valid UTF-8: bytes of a reply text that aren't UTF-8 are
// replaced by U+FFFD, never a reason to drop the reply.
//
// desktop/protocol/cleanup-helper.json holds example requests and replies.
//
// Everything here runs on the program's main thread, one request at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace cleanup_helper {

// What the main program read around the caret; every field optional.
struct Context {
  std::optional<std::string> app;
  std::optional<std::string> window;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::vector<std::string>> vocabulary;
};

struct Request {
  int64_t id = 0;
  std::string op;
  std::optional<std::string> text;
  std::optional<Context> context;
};

// The entries of one reply (strings, booleans, integers); the loop adds `id`.
using Reply = mivona::Json;

// Longest request line read; a longer one is dropped whole. The main program never sends one.
inline constexpr size_t kMaxLine = 16u << 20;

// The request a line holds, or none when it isn't one.
std::optional<Request> decode(std::string_view line);

// The reply with the request's id, as one compact line ending in a line feed.
std::string reply_line(Reply reply, int64_t id);

// Reads requests from `in` until it ends, hands each to `handle` and writes its reply to
// `out`. Returns the exit status: 0 at the end of the input; 1 after a read or write error,
// with a message on standard error.
int serve(int in, int out, const std::function<Reply(const Request&)>& handle);

}  // namespace cleanup_helper
