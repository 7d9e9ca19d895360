/*
 * Stands in for a tray icon: create() records the look and the click handler, later setters change
 * separate working copies, and tests read either back. Setters also log their calls in order,
 * before any failure is decided, so refused calls appear in the log too. One mutex guards the
 * state, and click() runs the handler outside it.
 */
#include "platform/tray/fake/fake_tray.hpp"

#include <algorithm>

namespace platform::tray::fake {

using mivona::Error;
using mivona::Status;

// Keeps the look as given for created(), and copies its image, template flag and menu into the
// fields the setters change. A failing tray stores nothing, and a repeated call replaces the
// earlier icon.
Status FakeTray::create(const IconLook& look, std::function<void(const std::string& id)> on_item) {
  std::lock_guard l(mutex_);
  if (failing_) return Error("the tray refused the icon");
  look_ = look;
  icon_ = look.image;
  template_ = look.is_template;
  items_ = look.menu;
  on_item_ = std::move(on_item);
  return {};
}

bool FakeTray::exists(std::string_view icon_id) const {
  std::lock_guard l(mutex_);
  return look_ && look_->id == icon_id;
}

// An icon counts as shown only when it has been created and a host is present; exists() ignores
// the host.
bool FakeTray::shown() const {
  std::lock_guard l(mutex_);
  return look_ && host_;
}

void FakeTray::set_host(bool present) {
  std::lock_guard l(mutex_);
  host_ = present;
}

Status FakeTray::set_icon(std::span<const uint8_t> png) {
  std::lock_guard l(mutex_);
  calls_.push_back("icon");
  std::vector<uint8_t> bytes(png.begin(), png.end());
  // Refused images are matched byte for byte. On failure the previous icon stays.
  if (failing_ || std::find(refused_.begin(), refused_.end(), bytes) != refused_.end())
    return Error("couldn't decode the icon image");
  icon_ = std::move(bytes);
  return {};
}

Status FakeTray::set_icon_as_template(bool is_template) {
  std::lock_guard l(mutex_);
  calls_.push_back("template");
  if (failing_) return Error("the tray is gone");
  template_ = is_template;
  return {};
}

// The shared path of the item setters. The log entry joins call and item: "text" on "start" gives
// "text:start". Separators are passed over, and the first item with the id is changed. `apply`
// runs under the lock, so it must not call back into the tray.
Status FakeTray::change(std::string_view item, std::string call, const std::function<void(MenuItem&)>& apply) {
  std::lock_guard l(mutex_);
  calls_.push_back(call + ":" + std::string(item));
  if (failing_) return Error("the tray is gone");
  for (auto& i : items_) {
    if (i.kind != Kind::separator && i.id == item) {
      apply(i);
      return {};
    }
  }
  return mivona::err("no menu item {}", item);
}

Status FakeTray::set_text(std::string_view item, std::string_view text) {
  return change(item, "text", [&](MenuItem& i) { i.text = std::string(text); });
}

Status FakeTray::set_enabled(std::string_view item, bool enabled) {
  return change(item, "enabled", [&](MenuItem& i) { i.enabled = enabled; });
}

Status FakeTray::set_checked(std::string_view item, bool checked) {
  return change(item, "checked", [&](MenuItem& i) { i.checked = checked; });
}

// The handler is copied out and called unlocked, so it can call the tray's setters without
// deadlock. The id is passed on as given, without checking that the item exists or is enabled.
void FakeTray::click(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard l(mutex_);
    handler = on_item_;
  }
  if (handler) handler(id);
}

// The look as passed to create(); later changes show in icon(), is_template() and item() instead.
std::optional<IconLook> FakeTray::created() const {
  std::lock_guard l(mutex_);
  return look_;
}

std::vector<uint8_t> FakeTray::icon() const {
  std::lock_guard l(mutex_);
  return icon_;
}

bool FakeTray::is_template() const {
  std::lock_guard l(mutex_);
  return template_;
}

std::optional<MenuItem> FakeTray::item(std::string_view id) const {
  std::lock_guard l(mutex_);
  for (const auto& i : items_)
    if (i.kind != Kind::separator && i.id == id) return i;
  return std::nullopt;
}

std::vector<std::string> FakeTray::calls() const {
  std::lock_guard l(mutex_);
  return calls_;
}

void FakeTray::clear_calls() {
  std::lock_guard l(mutex_);
  calls_.clear();
}

// Affects create() and the setters until switched off again; clicks and the reading methods go on
// working.
void FakeTray::fail_from_now(bool fail) {
  std::lock_guard l(mutex_);
  failing_ = fail;
}

// Adds to the list of images set_icon() rejects; create() doesn't consult it.
void FakeTray::refuse_image(std::vector<uint8_t> png) {
  std::lock_guard l(mutex_);
  refused_.push_back(std::move(png));
}

}  // namespace platform::tray::fake
