// The menu-bar (tray) icon with its menu: an image, a tooltip, and menu items that are
// reported by id when clicked. One icon per process. On a desktop without a tray host the
// icon is simply not shown, which is no error.
//
// Main thread only: every call, and the click callback.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace platform::tray {

enum class Kind { item, check, separator };

struct MenuItem {
  std::string id;  // empty for a separator
  Kind kind = Kind::item;
  std::string text;
  std::string accelerator;  // shown beside the text ("CmdOrCtrl+,"); empty: none
  bool enabled = true;
  bool checked = false;  // check items only
};

struct IconLook {
  std::string id;
  std::vector<uint8_t> image;  // PNG
  bool is_template = false;    // a glyph drawn in one colour that the desktop may tint
  std::string tooltip;
  std::string title;  // text beside the icon
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Creates the icon and its menu; on_item receives the id of each clicked item.
  virtual mivona::Status create(const IconLook& look, std::function<void(const std::string& id)> on_item) = 0;
  virtual bool exists(std::string_view icon_id) const = 0;
  // Whether a tray area shows the icon: the desktop has a tray host (a StatusNotifier
  // watcher) that the icon is known to. False before create, and on desktops without one
  // (stock GNOME); it follows the host coming and going.
  virtual bool shown() const = 0;
  // Fails, leaving the previous image, when the PNG cannot be decoded.
  virtual mivona::Status set_icon(std::span<const uint8_t> png) = 0;
  virtual mivona::Status set_icon_as_template(bool is_template) = 0;
  // Each fails when there is no such item.
  virtual mivona::Status set_text(std::string_view item, std::string_view text) = 0;
  virtual mivona::Status set_enabled(std::string_view item, bool enabled) = 0;
  virtual mivona::Status set_checked(std::string_view item, bool checked) = 0;
};

}  // namespace platform::tray
