// What the framework needs of the compiled-in application configuration: the identity, the
// window declarations (created in this order, all hidden), the windows that may use the
// framework at all, and the provider of the embedded pages. Built once by desktop/config
// before the run loop starts; read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Bytes = std::vector<uint8_t>;

struct WindowConfig {
  std::string label;  // unique; the name the core and events use
  std::string url;    // page path inside the embedded pages, without the leading "/"
  std::string title;
  double width = 800, height = 600;  // logical points
  std::optional<double> min_width, min_height;
  bool create = true;
  bool visible = false;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;  // no window background, and a web view that draws none
  bool shadow = true;
  bool focus = true;
  bool focusable = true;  // off: the window never takes the keyboard focus
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  // Off for the hidden engine window: its page must run unthrottled although never shown.
  bool offscreen = false;
  // Files dragged over, off and dropped on the window reach its page as the events
  // "drag-enter", "drag-leave" and "drag-drop" {"paths": [...]}, with file-system paths.
  bool drag_drop = true;
};

// The embedded pages: one path at a time, with its leading "/". Thread-safe.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The file's bytes, or nothing when the path isn't there (or can't be read).
  virtual std::optional<Bytes> get(std::string_view path) const = 0;
};

struct AppConfig {
  std::string product_name;  // "Mivona"
  std::string version;       // "0.2.0"
  std::string identifier;    // "io.mivona.desktop"
  std::vector<WindowConfig> windows;
  // Labels of the windows granted the framework's operations (events included).
  std::vector<std::string> capability_windows;
  std::shared_ptr<const AssetProvider> assets;
  // Pages (with the leading "/") whose content-security policy admits WebAssembly.
  std::vector<std::string> wasm_pages;
  // Pages whose policy admits images and audio from https addresses.
  std::vector<std::string> remote_media_pages;
  // The default window icon: 32x32 RGBA pixels, row by row from the top (static storage).
  std::span<const uint8_t> window_icon;
};

}  // namespace platform
