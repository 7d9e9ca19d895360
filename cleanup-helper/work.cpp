/*
 * Turns a request into a JSON reply by way of a language model. Work::handle picks the operation;
 * refine splits the text into lines, wraps each non-blank one with prompt, runs the calls on a few
 * threads and joins the trimmed answers in line order, while title sends the start of a transcript
 * and tidies the one answer. The operations share a single warm session, filled by prewarm and
 * taken by the next refine. Model failures come back as error replies.
 */
#include "work.hpp"

#include <glib.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "instructions.hpp"

namespace cleanup_helper {
namespace {

using mivona::Json;

// The scalar value at byte i and its length; a byte that doesn't start a valid sequence
// reads as U+FFFD of length 1, so model answers that aren't UTF-8 are still walked safely.
std::pair<char32_t, size_t> char_at(std::string_view s, size_t i) {
  const char* p = s.data() + i;
  gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(s.size() - i));
  // GLib returns -1 for an invalid sequence and -2 for one cut short. Length 1 makes the walk
  // advance past either.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {U'\uFFFD', 1};
  return {c, static_cast<size_t>(g_utf8_next_char(p) - p)};
}

// Start of the character that ends just before byte `end`.
size_t char_before(std::string_view s, size_t end) {
  // Needs end > 0. The loop steps back over at most three continuation bytes, the most a UTF-8
  // character can have.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [c, len] = char_at(s, start);
  // The candidate counts only if it ends exactly at end. For E2 80 9D with end 3 it starts at 0
  // and has length 3, so 0 is returned; for E2 80 with end 2 the length is 1, so the last byte is
  // taken alone.
  return start + len == end ? start : end - 1;
}

// The result is a view into s, so the caller's text must outlive it.
template <class In>
std::string_view trim_by(std::string_view s, In in) {
  size_t a = 0;
  while (a < s.size()) {
    auto [c, len] = char_at(s, a);
    if (!in(c)) break;
    a += len;
  }
  size_t b = s.size();
  // Stopping at a keeps the two scans from crossing; text made only of trimmed characters gives an
  // empty view.
  while (b > a) {
    size_t p = char_before(s, b);
    if (!in(char_at(s, p).first)) break;
    b = p;
  }
  return s.substr(a, b - a);
}

// Tab is a control character in Unicode, not a space separator, so it has to be named.
bool is_space(char32_t c) { return c == U'\t' || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR; }
bool is_space_or_newline(char32_t c) {
  // The range covers line feed, vertical tab, form feed and carriage return. U+2028 and U+2029
  // have categories of their own, so is_space doesn't match them.
  return is_space(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool is_title_mark(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'\u201C' || c == U'\u201D' || c == U'.' || c == U'#' || c == U'*';
}

Reply error_reply(std::string text) { return Json{{"error", std::move(text)}}; }

}  // namespace

std::string_view trim_spaces(std::string_view text) { return trim_by(text, is_space); }
std::string_view trim_spaces_and_newlines(std::string_view text) { return trim_by(text, is_space_or_newline); }

std::string tidy_title(std::string_view answer) {
  return std::string(trim_by(trim_spaces_and_newlines(answer), is_title_mark));
}

std::string_view first_characters(std::string_view text, size_t count) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  // If either ICU object couldn't be opened, this and the walk are skipped and the whole text is
  // returned.
  if (U_SUCCESS(status)) ubrk_setUText(it, ut, &status);
  size_t end = text.size();
  if (U_SUCCESS(status)) {
    int32_t at = ubrk_first(it);
    // Starts at offset 0 and moves one boundary per character. For "ab" a count of 2 ends at
    // offset 2, while a count of 3 runs into UBRK_DONE and leaves end at the full length.
    for (size_t i = 0; i < count && at != UBRK_DONE; ++i) at = ubrk_next(it);
    // Break positions of a UTF-8 UText are byte offsets.
    if (at != UBRK_DONE) end = static_cast<size_t>(at);
  }
  if (it) ubrk_close(it);
  if (ut) utext_close(ut);
  return text.substr(0, end);
}

std::string prompt(std::string_view line, const std::optional<Context>& context) {
  std::vector<std::string> lines;
  if (context) {
    auto add = [&](const char* label, const std::optional<std::string>& value) {
      if (value && !value->empty()) lines.push_back(std::string(label) + ": " + *value);
    };
    add("App", context->app);
    add("Window", context->window);
    add("Text before the cursor", context->before);
    add("Text after the cursor", context->after);
    if (context->vocabulary && !context->vocabulary->empty()) {
      std::string joined;
      for (const auto& term : *context->vocabulary) joined += (joined.empty() ? "" : ", ") + term;
      add("The user's spelling of names and terms", joined);
    }
  }
  std::string out;
  // Without a usable value the block is left out altogether, so the prompt is the dictation
  // element alone.
  if (!lines.empty()) {
    out = "<context>\n";
    for (const auto& l : lines) out += l + "\n";
    out += "</context>\n";
  }
  out += "<dictation>";
  out += line;
  out += "</dictation>";
  return out;
}

Reply Work::handle(const Request& request) {
  const std::string& op = request.op;
  if (op == "status") return status();
  if (op == "prewarm") {
    prewarm();
    return Json{{"ok", true}};
  }
  if (op == "refine") {
    // An empty text is accepted here, unlike for a title: it is one blank line and comes back
    // unchanged without a model call.
    if (!request.text) return error_reply("missing text");
    return refine(*request.text, request.context);
  }
  if (op == "title") {
    if (!request.text || request.text->empty()) return error_reply("missing text");
    return title(*request.text);
  }
  return error_reply("unknown op " + op);
}

Reply Work::status() {
  using Kind = model::Availability::Kind;
  model::Availability a = model_.availability();
  if (a.kind == Kind::available) return Json{{"available", true}};
  std::string reason;
  switch (a.kind) {
    // Short: the settings page puts a reason after "…on-device language model, which isn't
    // available:", and a dictation's history after "Cleanup off".
    case Kind::device_not_eligible: reason = "Not on this computer."; break;
    case Kind::not_enabled: reason = "Turned off in the system's settings."; break;
    case Kind::not_ready: reason = "Still downloading."; break;
    default: reason = "Unavailable (" + a.name + ")."; break;
  }
  return Json{{"available", false}, {"reason", reason}};
}

void Work::prewarm() {
  // A session already waiting is kept, so repeated prewarms cost nothing.
  if (warm_) return;
  if (model_.availability().kind != model::Availability::Kind::available) return;
  auto session = model_.session(std::string(kInstructions));
  session->prewarm();
  warm_ = std::move(session);
}

Reply Work::refine(const std::string& text, const std::optional<Context>& context) {
  std::unique_ptr<model::Session> first = std::move(warm_);
  if (!first) first = model_.session(std::string(kInstructions));

  std::vector<std::string> lines;
  // A final line feed yields one more, empty line: "a\n" becomes "a" and "", which the join below
  // turns back into "a\n".
  for (size_t start = 0;;) {
    size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }

  // One call per non-blank line, each on a session of its own, all under way before any
  // result is awaited (up to kParallelCalls at a time, so a text of many lines can't ask for a
  // thread per line). The first failure stops the others and becomes the reply.
  std::vector<size_t> pending;
  // Indexed like lines; the entries of blank lines stay null and are never called, because pending
  // leaves them out.
  std::vector<std::unique_ptr<model::Session>> sessions(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trim_spaces(lines[i]).empty()) continue;
    sessions[i] = i == 0 ? std::move(first) : model_.session(std::string(kInstructions));
    pending.push_back(i);
  }
  // Starting from the input leaves blank lines exactly as they were, spaces included.
  std::vector<std::string> result = lines;
  std::mutex mutex;
  std::optional<std::string> failure;
  std::stop_source stop;
  std::atomic<size_t> next{0};
  auto run_calls = [&] {
    // fetch_add hands each position in pending to one worker only. A worker that gets a position
    // past the end simply finishes.
    for (size_t k; !stop.stop_requested() && (k = next.fetch_add(1)) < pending.size();) {
      const size_t i = pending[k];
      // Called without the lock, otherwise the calls would run one after another.
      auto answer = sessions[i]->respond(prompt(lines[i], context), stop.get_token());
      std::lock_guard lock(mutex);
      // Checked again under the lock because the call may have ended due to the stop. Its error
      // would otherwise replace the failure that caused it.
      if (stop.stop_requested()) break;
      if (!answer) {
        failure = answer.error().full();
        stop.request_stop();
        break;
      }
      result[i] = std::string(trim_spaces_and_newlines(*answer));
    }
  };
  {
    // Leaving this block joins the threads. Only then can failure and result be read without the
    // lock, and the workers use these locals by reference.
    std::vector<std::jthread> calls;
    for (size_t t = 0; t < std::min(pending.size(), kParallelCalls); ++t) calls.emplace_back(run_calls);
  }
  if (failure) return error_reply(*failure);

  std::string joined;
  for (size_t i = 0; i < result.size(); ++i) joined += (i ? "\n" : "") + result[i];
  return Json{{"text", joined}};
}

Reply Work::title(const std::string& text) {
  // The warm session was opened with the clean-up instructions, so a title can't use it and leaves
  // it in place.
  auto session = model_.session(std::string(kTitleInstructions));
  std::string p = "<transcript>";
  p += first_characters(text, kTitleInputLimit);
  p += "</transcript>";
  // A default token can never be stopped: this single call has no others whose failure should end
  // it.
  auto answer = session->respond(p, std::stop_token());
  if (!answer) return error_reply(answer.error().full());
  std::string title = tidy_title(*answer);
  if (title.empty()) return error_reply("no title");
  return Json{{"text", title}};
}

}  // namespace cleanup_helper
