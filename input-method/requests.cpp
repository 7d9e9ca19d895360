/*
 * Turns one request line into one reply line: handle_line parses it, carry_out acts on the focused
 * controller according to the op, and to_line writes the result. Checks run from shape to focus to
 * op, so a malformed line is a bad request whether or not a field has the focus. Nothing is kept
 * here between lines; what lasts lives in the controller.
 */
#include "requests.hpp"

namespace mivona_ime {
namespace {

constexpr const char* kPrivate = "the focused field is private";

Json failure(const char* error) { return Json{{"ok", false}, {"error", error}}; }

void add_line(Json& reply, const InputController& c) {
  if (auto line = c.insertion_line()) reply["line"] = Json::array({(*line)[0], (*line)[1], (*line)[2], (*line)[3]});
}

Json carry_out(const Json& request, InputController* active) {
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) return failure("bad request");
  if (!active) return failure("no active text field");
  const std::string op = request["op"].get<std::string>();
  const std::string text =
      request.contains("text") && request["text"].is_string() ? request["text"].get<std::string>() : "";
  if (op == "begin") {
    active->forget();
    Json reply{{"ok", true}, {"client", active->client_id()}};
    add_line(reply, *active);
    return reply;
  }
  if (op == "mark") {
    if (active->is_private()) return failure(kPrivate);
    auto answer = active->mark(text);
    Json reply{{"ok", true}};
    // The answer is an optional inside an optional. Outer empty leaves "before" out of the reply;
    // inner empty sends "before": null, so the main program can tell the two apart.
    if (answer) reply["before"] = *answer ? Json(**answer) : Json(nullptr);
    add_line(reply, *active);
    return reply;
  }
  if (op == "commit") {
    if (active->is_private()) return failure(kPrivate);
    Json reply{{"ok", true}};
    // Tests the optional, not the text, so an empty string still yields "type": "".
    if (auto typed = active->commit(text)) reply["type"] = *typed;
    return reply;
  }
  if (op == "cancel") {
    (void)active->mark("");
    return Json{{"ok", true}};
  }
  return Json{{"ok", false}, {"error", "unknown op " + op}};
}

}  // namespace

std::string to_line(const Json& message) {
  try {
    return message.dump();
  } catch (const Json::exception&) {
    return {};
  }
}

std::string handle_line(std::string_view line, InputController* active) {
  // The shared reader's bounds hold here too: a line nested past them reads as no request,
  // and nothing deeper than they allow is copied into the reply or written.
  auto parsed = mivona::parse_json(line);
  Json request = parsed ? std::move(*parsed) : Json();
  Json reply = carry_out(request, active);
  if (request.is_object() && request.contains("seq")) reply["seq"] = request["seq"];
  return to_line(reply);
}

}  // namespace mivona_ime
