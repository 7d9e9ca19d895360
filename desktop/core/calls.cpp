#include "core/calls.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/files.hpp"
#include "base/text.hpp"

namespace calls {

namespace {

using namespace std::chrono_literals;

constexpr ax::Timeout kReadTimeout = 300ms;
constexpr ax::Timeout kCaptureTimeout = 500ms;
constexpr auto kCaptureDeadline = 5s;
constexpr int kMaxDepth = 40;
constexpr int kMaxElements = 20000;
constexpr size_t kMaxValueChars = 200;
// How deep the call's menus are looked for: the application, its windows, their children.
constexpr int kMenuBarDepth = 2;

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<ax::Element> menu_bar(const ax::Element& element, int depth) {
  if (element.string("AXRole") == "AXMenuBar") return element;
  if (depth >= kMenuBarDepth) return std::nullopt;
  for (const ax::Element& child : element.children())
    if (auto found = menu_bar(child, depth + 1)) return found;
  return std::nullopt;
}

// The first 200 characters as a quoted string: backslash before a quote or a backslash, the
// usual escapes for tab, CR, LF and NUL, other control characters as \u{hex}.
std::string quote_value(std::string_view utf8) {
  std::u32string chars = mivona::text::decode(utf8);
  if (chars.size() > kMaxValueChars) chars.resize(kMaxValueChars);
  std::string out = "\"";
  for (char32_t c : chars) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029)
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          mivona::text::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

CallState read(platform::App& app, int32_t pid, std::string_view bundle) {
  if (bundle != "us.zoom.xos") return {};
  return zoom::read(ax::Element::application(app, pid, kReadTimeout));
}

namespace zoom {

CallState read(const ax::Element& application) {
  auto bar = menu_bar(application, 0);
  if (!bar) return {};
  for (const ax::Element& item : bar->children())
    if (item.string("AXTitle") == "Meeting") return CallState{muted(item), std::nullopt};
  return {};
}

std::optional<bool> muted(const ax::Element& meeting_item) {
  bool unmute = false, mute = false;
  for (const ax::Element& menu : meeting_item.children()) {
    for (const ax::Element& entry : menu.children()) {
      auto title = entry.string("AXTitle");
      if (!title) continue;
      unmute = unmute || equals_ascii_nocase(*title, "unmute audio");
      mute = mute || equals_ascii_nocase(*title, "mute audio");
    }
  }
  if (unmute) return true;
  if (mute) return false;
  return std::nullopt;
}

}  // namespace zoom

bool capture_wanted() {
  return std::getenv("MIVONA_CAPTURE_CALLS") != nullptr;
}

std::filesystem::path capture_file(const std::filesystem::path& recording_dir, uint64_t ms) {
  return recording_dir / "calls" / fmt::format("{:08}.txt", ms);
}

void describe(const ax::Element& element, int depth, std::string& out, int& count, mivona::Clock& clock,
              std::chrono::steady_clock::time_point deadline) {
  if (depth > kMaxDepth || count >= kMaxElements || clock.now() >= deadline) return;
  ++count;
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += element.string("AXRole").value_or("");
  const bool password = element.string("AXSubrole") == "AXSecureTextField";
  for (std::string_view name : {"AXSubrole", "AXTitle", "AXDescription", "AXValue", "AXIdentifier", "AXHelp"}) {
    if (name == "AXValue" && password) continue;  // what is typed into a password field stays there
    auto value = element.string(name);
    if (!value || value->empty()) continue;
    out += fmt::format(" {}={}", name, quote_value(*value));
  }
  if (auto classes = element.attribute("AXDOMClassList")) {
    if (auto* list = std::get_if<std::vector<std::string>>(&*classes); list && !list->empty()) {
      std::string joined;
      for (const auto& c : *list) joined += (joined.empty() ? "" : " ") + c;
      out += " classes=" + quote_value(joined);
    }
  }
  out += '\n';
  for (const ax::Element& child : element.children()) describe(child, depth + 1, out, count, clock, deadline);
}

mivona::Status capture(platform::App& app, int32_t pid, const std::filesystem::path& recording_dir, uint64_t ms,
                       mivona::Clock& clock) {
  const auto deadline = clock.now() + kCaptureDeadline;
  ax::Element application = ax::Element::application(app, pid, kCaptureTimeout);
  (void)application.set_bool("AXManualAccessibility", true);
  std::string text;
  int count = 0;
  describe(application, 0, text, count, clock, deadline);
  const auto file = capture_file(recording_dir, ms);
  if (auto made = mivona::files::ensure_private_dir(file.parent_path()); !made) return made;
  return mivona::files::write_atomic(file, text, 0600);
}

}  // namespace calls
