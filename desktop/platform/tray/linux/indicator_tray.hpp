// The tray on a Linux desktop: a StatusNotifier item through libayatana-appindicator3, with a
// GTK menu exported over D-Bus. The item reads its image from a file, so each image is drawn
// and written once into a private directory under a name of its own (hosts cache images by
// name), and shown by that name again when it comes back; the files of the few images last
// shown are kept, and all of them go with the tray. Without a
// StatusNotifier host the item is just not shown; shown() says whether a host is there, as
// the indicator knows it (a StatusNotifier watcher owns its name on the session bus).
//
// Template images are glyphs in one colour that the panel is meant to tint. Linux panels
// don't tint, and may be dark or light: such a glyph is drawn light with a thin dark rim,
// which reads on both.
//
// Main thread only (the GTK main loop).
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "platform/tray/tray.hpp"

namespace platform::tray::indicator {

class IndicatorTray : public Tray {
 public:
  explicit IndicatorTray(std::filesystem::path icon_dir);
  ~IndicatorTray() override;
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  mivona::Status create(const IconLook& look, std::function<void(const std::string& id)> on_item) override;
  bool exists(std::string_view icon_id) const override;
  bool shown() const override;
  mivona::Status set_icon(std::span<const uint8_t> png) override;
  mivona::Status set_icon_as_template(bool is_template) override;
  mivona::Status set_text(std::string_view item, std::string_view text) override;
  mivona::Status set_enabled(std::string_view item, bool enabled) override;
  mivona::Status set_checked(std::string_view item, bool checked) override;

  // The images whose files are kept for showing again (a dictation's statuses use three).
  static constexpr size_t kKeptImages = 6;

  // For tests: the menu item's widget, and the image file the indicator shows.
  GtkWidget* item_widget(std::string_view id) const;
  std::filesystem::path icon_file() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::tray::indicator
