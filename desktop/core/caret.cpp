#include "core/caret.hpp"

#include <unistd.h>

#include "base/log.hpp"
#include "platform/windows/windows.hpp"

namespace caret {
namespace {

ax::Element system_wide(platform::App& app) {
  ax::Element e = ax::Element::system_wide(app);
  e.set_timeout(kTimeout);
  return e;
}

std::optional<ax::Element> element_of(std::optional<ax::Value> v) {
  if (!v) return std::nullopt;
  if (auto* e = std::get_if<ax::Element>(&*v)) return *e;
  return std::nullopt;
}

// Applications answer with (0, 0) or a zero height when they have no real bounds.
bool usable(const ScreenRect& r) { return r.height > 0 && (r.x != 0 || r.y != 0); }

std::optional<ScreenRect> bounds(const ax::Element& e, int64_t location, int64_t length) {
  auto v = e.attribute_for("AXBoundsForRange", ax::Value(ax::Range{location, length}));
  if (!v) return std::nullopt;
  auto* r = std::get_if<ScreenRect>(&*v);
  if (!r || !usable(*r)) return std::nullopt;
  return *r;
}

int32_t own_pid() { return static_cast<int32_t>(getpid()); }

}  // namespace

namespace imp {

std::optional<ScreenRect> caret_of(const ax::Element& element) {
  auto range_value = element.attribute("AXSelectedTextRange");
  const ax::Range* range = range_value ? std::get_if<ax::Range>(&*range_value) : nullptr;
  if (range) {
    if (auto r = bounds(element, range->location, range->length)) return *r;
    if (range->location > 0) {
      if (auto r = bounds(element, range->location - 1, 1)) return ScreenRect{r->x + r->width, r->y, 0, r->height};
    }
    if (auto r = bounds(element, range->location, 1)) return ScreenRect{r->x, r->y, 0, r->height};
  }

  auto log = mivona::log::target("caret::imp");
  if (log->should_log(spdlog::level::trace)) {
    auto size_value = element.attribute("AXSize");
    const ax::Size* size = size_value ? std::get_if<ax::Size>(&*size_value) : nullptr;
    log->trace("no caret in {} ({}): selection {}, size {}, text markers {}", element.string("AXRole").value_or(""),
               element.string("AXSubrole").value_or("none"),
               range ? fmt::format("{}+{}", range->location, range->length) : "none",
               size ? fmt::format("{}x{}", size->width, size->height) : "none",
               element.attribute("AXSelectedTextMarkerRange").has_value());
  }

  auto position_value = element.attribute("AXPosition");
  auto size_value = element.attribute("AXSize");
  const ax::Point* position = position_value ? std::get_if<ax::Point>(&*position_value) : nullptr;
  const ax::Size* size = size_value ? std::get_if<ax::Size>(&*size_value) : nullptr;
  if (position && size && size->height > 0 && size->height <= 48)
    return ScreenRect{position->x, position->y, 0, size->height};
  return std::nullopt;
}

std::optional<ScreenRect> caret(platform::App& app) {
  auto focused = element_of(system_wide(app).attribute("AXFocusedUIElement"));
  if (!focused) return std::nullopt;
  return caret_of(*focused);
}

std::optional<FocusedField> focused_field(platform::App& app) {
  auto focused = element_of(system_wide(app).attribute("AXFocusedUIElement"));
  if (!focused) return std::nullopt;
  auto role = focused->string("AXRole");
  if (role != "AXTextArea" && role != "AXComboBox" && role != "AXSearchField" && role != "AXTextField")
    return std::nullopt;
  if (focused->string("AXSubrole") == "AXSecureTextField") return std::nullopt;
  if (auto pid = focused->pid(); pid && *pid == own_pid()) return std::nullopt;
  return FocusedField{*focused, caret_of(*focused)};
}

std::optional<std::pair<int32_t, std::string>> wake_frontmost_app(platform::App& app, const std::set<int32_t>& woken) {
  auto focused_app = element_of(system_wide(app).attribute("AXFocusedApplication"));
  if (!focused_app) return std::nullopt;
  auto pid = focused_app->pid();
  if (!pid || woken.count(*pid)) return std::nullopt;
  focused_app->set_bool("AXManualAccessibility", true);
  return std::pair{*pid, focused_app->string("AXTitle").value_or("")};
}

std::optional<ScreenRect> window(platform::App& app) {
  auto facility = app.facility<platform::windows::Windows>();
  if (!facility) return std::nullopt;
  auto list = facility->front_to_back();
  if (!list) return std::nullopt;
  for (const platform::windows::WindowInfo& w : *list) {
    if (!w.ordinary || !w.pid || *w.pid == own_pid()) continue;
    if (w.bounds) return *w.bounds;
  }
  return std::nullopt;
}

std::optional<Frontmost> frontmost(platform::App& app) {
  ax::Element system = system_wide(app);
  auto focused_app = element_of(system.attribute("AXFocusedApplication"));
  if (!focused_app) return std::nullopt;
  auto pid = focused_app->pid();
  if (!pid) return std::nullopt;
  Frontmost f;
  f.pid = *pid;
  f.title = focused_app->string("AXTitle");
  f.focused = element_of(system.attribute("AXFocusedUIElement"));
  return f;
}

}  // namespace imp

Location locate(platform::App& app) {
  if (auto c = imp::caret(app)) return Caret{*c};
  if (auto w = imp::window(app)) return Window{*w};
  return std::monostate{};
}

}  // namespace caret
