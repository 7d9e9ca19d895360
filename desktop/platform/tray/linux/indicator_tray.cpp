/*
 * Puts an icon with a GTK menu into a Linux panel through an AppIndicator. create() checks the
 * image, builds the menu, makes the indicator, hands it the first image and only then turns it
 * active. Images go through Impl::show(), which reuses a kept file or decodes, redraws and saves a
 * new one, then gives the indicator that file's name. The text, enabled and checked setters look a
 * widget up by item id and change it in place. Clicks come back through on_activate(), which stays
 * silent while set_checked() runs.
 */
#include "platform/tray/linux/indicator_tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace platform::tray::indicator {

using mivona::Error;
using mivona::Status;

namespace {

// The colours of a template glyph on a panel of unknown colour.
constexpr uint8_t kGlyph = 0xEC;
constexpr uint8_t kRim = 0x1E;
// Scales the rim's alpha: a pixel beside a solid glyph gets 0.55 * 255 + 0.5 = 140.75, stored as
// 140.
constexpr double kRimOpacity = 0.55;

// Owns one reference to a pixbuf and drops it at the end of the scope. Assignment swaps, so the
// pixbuf held before is released when the right-hand object dies.
struct PixbufRef {
  GdkPixbuf* p = nullptr;
  PixbufRef() = default;
  explicit PixbufRef(GdkPixbuf* pb) : p(pb) {}
  PixbufRef(const PixbufRef&) = delete;
  PixbufRef& operator=(PixbufRef&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~PixbufRef() {
    if (p) g_object_unref(p);
  }
};

// The caller owns the returned pixbuf and must unref it. It has an alpha channel in every case,
// which template_glyph() relies on.
mivona::Result<GdkPixbuf*> decode_png(std::span<const uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return Error("no PNG loader");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // The loader is closed in every case; a close error matters only after a good write.
  GError* close_error = nullptr;
  // The close stands left of the && so that it runs after a failed write too. By then error holds
  // the write's message, and GLib forbids setting one error over another, hence close_error.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : &close_error) && ok;
  if (close_error) g_error_free(close_error);
  if (!ok) {
    std::string why = error ? error->message : "unreadable image";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return mivona::err("couldn't decode the tray image: {}", why);
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pb) {
    g_object_unref(loader);
    return Error("couldn't decode the tray image");
  }
  // The loader owns pb, so a copy is taken before the loader goes. An image without alpha becomes
  // fully opaque; as a template it would be one solid block.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? gdk_pixbuf_copy(pb) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba) return Error("couldn't decode the tray image");
  return rgba;
}

// A glyph's alpha drawn light over a rim: the alpha grown by two pixels, dark and half opaque.
GdkPixbuf* template_glyph(GdkPixbuf* src) {
  const int w = gdk_pixbuf_get_width(src), h = gdk_pixbuf_get_height(src);
  const int stride = gdk_pixbuf_get_rowstride(src), n = gdk_pixbuf_get_n_channels(src);
  const guchar* in = gdk_pixbuf_read_pixels(src);
  GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  const int ostride = gdk_pixbuf_get_rowstride(out);
  guchar* px = gdk_pixbuf_get_pixels(out);
  // Only the source's alpha counts, its colours are ignored. Rows are reached by stride because
  // they may be padded beyond w * n bytes.
  auto alpha = [&](int x, int y) -> double { return in[y * stride + x * n + 3] / 255.0; };
  constexpr int kReach = 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double glyph = alpha(x, y), rim = 0;
      for (int dy = -kReach; dy <= kReach; ++dy)
        for (int dx = -kReach; dx <= kReach; ++dx) {
          int xx = x + dx, yy = y + dy;
          // Keeps the neighbours inside the image and within a disc of radius 2: (2,0) and (1,1)
          // count, (2,1) doesn't, as 4 + 1 > 4. The strongest alpha among them becomes the rim.
          if (xx >= 0 && yy >= 0 && xx < w && yy < h && dx * dx + dy * dy <= kReach * kReach)
            rim = std::max(rim, alpha(xx, yy));
        }
      rim *= kRimOpacity;
      // The glyph over the rim ("over" compositing of two flat colours).
      double a = glyph + rim * (1 - glyph);
      // Pixbufs hold colour not multiplied by alpha, hence the division, which needs a > 0. With
      // glyph 0.5 and rim 0.55, a is 0.775 and c is (118 + 8.25) / 0.775 = 162.9, so the pixel is
      // stored as grey 163 with alpha 198.
      double c = a > 0 ? (kGlyph * glyph + kRim * rim * (1 - glyph)) / a : 0;
      guchar* p = px + y * ostride + x * 4;
      p[0] = p[1] = p[2] = static_cast<guchar>(c + 0.5);
      p[3] = static_cast<guchar>(a * 255 + 0.5);
    }
  }
  return out;
}

// "CmdOrCtrl+," as a GTK key and modifiers, for display beside the item.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  // Splits at each "+": in "CmdOrCtrl+," the first part sets the control mask, start moves to 10,
  // and "," becomes the key.
  key = 0;
  mods = GdkModifierType(0);
  size_t start = 0;
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    // A "+" right after a separator is the key itself ("Ctrl++").
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    std::string lower = part;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control") {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    } else if (lower == "alt" || lower == "option") {
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
    } else if (lower == "shift") {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    } else if (lower == "super" || lower == "cmd" || lower == "command" || lower == "meta") {
      // A plain "cmd" means the Super key here, while "cmdorctrl" above means Control.
      mods = GdkModifierType(mods | GDK_SUPER_MASK);
    } else if (g_utf8_strlen(part.c_str(), -1) == 1) {
      key = gdk_unicode_to_keyval(g_utf8_get_char(part.c_str()));
    } else {
      // Key names are case-sensitive in GDK, so the part is looked up as written, not in lower
      // case.
      key = gdk_keyval_from_name(part.c_str());
      if (key == GDK_KEY_VoidSymbol) key = 0;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers alone don't make an accelerator; create() then shows none.
  return key != 0;
}

}  // namespace

struct IndicatorTray::Impl {
  // An image as drawn and written once: shown again by its name whenever it comes back.
  struct Drawn {
    // The bytes as passed in, not the drawn result: together with is_template they are the key by
    // which show() recognises an image.
    std::vector<uint8_t> png;
    bool is_template = false;
    std::string name;
    std::filesystem::path file;
  };

  std::filesystem::path dir;
  std::string id;
  std::string tooltip;
  AppIndicator* indicator = nullptr;
  // Holds a reference of the tray's own, released in ~IndicatorTray().
  GtkWidget* menu = nullptr;
  // Borrowed widgets, kept alive by the menu. Separators aren't entered, so no setter can reach
  // them.
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::function<void(const std::string&)> on_item;
  bool updating = false;  // a programmatic change, not a click
  std::vector<uint8_t> png;  // the image shown, as given
  bool is_template = false;
  std::vector<Drawn> drawn;  // most recently shown first; the first is the one shown
  // Counts up for each file and is never reset, so a name isn't used twice by one tray for
  // different images.
  unsigned serial = 0;

  ~Impl() {
    std::error_code ec;
    for (const auto& d : drawn) std::filesystem::remove(d.file, ec);
  }

  // Shows an image, drawing and writing it only the first time it is shown (of the kept ones).
  // Nothing changes when it can't be decoded or written.
  Status show(std::span<const uint8_t> image, bool as_template) {
    // The flag is compared too, as one PNG gives two different drawings, plain and as a template.
    auto same = [&](const Drawn& d) {
      return d.is_template == as_template && std::equal(d.png.begin(), d.png.end(), image.begin(), image.end());
    };
    auto found = std::find_if(drawn.begin(), drawn.end(), same);
    std::error_code ec;
    if (found != drawn.end() && !std::filesystem::is_regular_file(found->file, ec)) {
      drawn.erase(found);  // its file went (a cleaned temporary folder): drawn again
      // erase() made the iterator invalid; end() sends the image down the drawing path below.
      found = drawn.end();
    }
    // With an empty list begin() equals end(), so the second test is needed to tell "first" from
    // "not found".
    if (found == drawn.begin() && found != drawn.end()) {
      commit(image, as_template);
      return {};  // shown already
    }
    if (found != drawn.end()) {
      // Moves the found entry to the front and keeps the order of the rest: A B C with C found
      // becomes C A B.
      std::rotate(drawn.begin(), found, found + 1);
    } else {
      auto written = draw(image, as_template);
      if (!written) return std::move(written).error();
      drawn.insert(drawn.begin(), std::move(*written));
      // The new image is in front, so the one dropped with its file is the one shown longest ago:
      // a seventh image pushes out the last of six.
      while (drawn.size() > IndicatorTray::kKeptImages) {
        std::filesystem::remove(drawn.back().file, ec);
        drawn.pop_back();
      }
    }
    if (indicator) {
      // The indicator looks the name up in this folder, so the file has to be written before the
      // name is set. The tooltip serves as the icon's description.
      app_indicator_set_icon_theme_path(indicator, dir.c_str());
      app_indicator_set_icon_full(indicator, drawn.front().name.c_str(), tooltip.c_str());
    }
    commit(image, as_template);
    return {};
  }

  // set_icon_as_template() passes png itself as the image. The comparison then skips assign(),
  // which must not be given a range of its own vector.
  void commit(std::span<const uint8_t> image, bool as_template) {
    if (!std::equal(png.begin(), png.end(), image.begin(), image.end())) png.assign(image.begin(), image.end());
    is_template = as_template;
  }

  mivona::Result<Drawn> draw(std::span<const uint8_t> image, bool as_template) {
    auto decoded = decode_png(image);
    if (!decoded) return std::move(decoded).error();
    PixbufRef source(*decoded);
    // Both holders unref at the end, so a plain image needs a second reference to the same pixbuf.
    PixbufRef shown(as_template ? template_glyph(source.p) : GDK_PIXBUF(g_object_ref(source.p)));
    std::error_code ec;
    // An error here isn't reported by itself: without the folder, the save below fails and its
    // message is returned.
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    // The process id keeps apart processes that share the folder: the third image of process 4711
    // is mivona-tray-4711-3.
    std::string name = "mivona-tray-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    std::filesystem::path path = dir / (name + ".png");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(shown.p, path.c_str(), "png", &error, nullptr)) {
      Error e = mivona::err("couldn't write the tray image {}: {}", path.string(), error ? error->message : "");
      if (error) g_error_free(error);
      // A failed save may leave part of a file, and no Drawn entry would exist to remove it later.
      std::filesystem::remove(path, ec);
      return e;
    }
    return Drawn{std::vector<uint8_t>(image.begin(), image.end()), as_template, std::move(name), std::move(path)};
  }

  GtkWidget* find(std::string_view item) const {
    auto it = items.find(item);
    return it == items.end() ? nullptr : it->second;
  }
};

namespace {

// Handed to the signal connection, which deletes it through free_item_data(). impl is only
// borrowed.
struct ItemData {
  IndicatorTray::Impl* impl;
  std::string id;
};

// GTK flips a clicked check item itself; the callback gets the id alone, not the new state.
void on_activate(GtkMenuItem*, gpointer p) {
  auto* d = static_cast<ItemData*>(p);
  if (!d->impl->updating && d->impl->on_item) d->impl->on_item(d->id);
}

void free_item_data(gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }

}  // namespace

IndicatorTray::IndicatorTray(std::filesystem::path icon_dir) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(icon_dir);
}

// The indicator and menu go first; impl_ is destroyed after this body, and its destructor then
// removes the image files.
IndicatorTray::~IndicatorTray() {
  if (impl_->indicator) {
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu) g_object_unref(impl_->menu);
}

Status IndicatorTray::create(const IconLook& look, std::function<void(const std::string& id)> on_item) {
  if (impl_->indicator) return Error("the tray icon exists already");
  // Decoded once just as a test, so that a bad image fails before any menu or state exists; show()
  // decodes it again.
  if (auto decoded = decode_png(look.image); !decoded) return std::move(decoded).error().context("couldn't create the tray icon");
  else g_object_unref(*decoded);
  impl_->id = look.id;
  impl_->tooltip = look.tooltip;
  impl_->on_item = std::move(on_item);

  GtkWidget* menu = gtk_menu_new();
  // A new widget's reference is floating; sinking it makes it the tray's own.
  g_object_ref_sink(menu);
  impl_->menu = menu;
  for (const auto& item : look.menu) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case Kind::separator: w = gtk_separator_menu_item_new(); break;
      case Kind::check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        // Set before "activate" is connected below, so the initial state isn't reported as a
        // click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        break;
      case Kind::item: w = gtk_menu_item_new_with_label(item.text.c_str()); break;
    }
    if (item.kind != Kind::separator) {
      gtk_widget_set_sensitive(w, item.enabled);
      guint key;
      GdkModifierType mods;
      if (!item.accelerator.empty() && parse_accelerator(item.accelerator, key, mods)) {
        // Only displays the shortcut; pressing it does not activate the item.
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(w)); GTK_IS_ACCEL_LABEL(label))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      }
      // If two items share an id, the setters reach the later one, while clicks on both report
      // that id.
      impl_->items[item.id] = w;
      g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new ItemData{impl_.get(), item.id}, free_item_data,
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);

  std::string indicator_id = "mivona-" + look.id;
  impl_->indicator = app_indicator_new_with_path(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 impl_->dir.c_str());
  if (!impl_->indicator) return Error("couldn't create the tray icon");
  app_indicator_set_title(impl_->indicator, look.tooltip.c_str());
  app_indicator_set_label(impl_->indicator, look.title.c_str(), "");
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  if (auto shown = impl_->show(look.image, look.is_template); !shown)
    return std::move(shown).error().context("couldn't create the tray icon");
  // Comes last, so the icon doesn't appear before it has its image and menu.
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

bool IndicatorTray::exists(std::string_view icon_id) const { return impl_->indicator && impl_->id == icon_id; }

bool IndicatorTray::shown() const {
  if (!impl_->indicator) return false;
  // The indicator's own view of the watcher: true while the watcher's name has an owner.
  gboolean connected = FALSE;
  // The property is a gboolean, which is wider than a C++ bool, so the variable must have that
  // type.
  g_object_get(impl_->indicator, "connected", &connected, nullptr);
  return connected;
}

Status IndicatorTray::set_icon(std::span<const uint8_t> png) { return impl_->show(png, impl_->is_template); }

// Redraws from the kept original bytes. is_template changes only once show() succeeds, so a
// repeated call after a failure tries again rather than returning early.
Status IndicatorTray::set_icon_as_template(bool is_template) {
  if (impl_->is_template == is_template) return {};
  if (impl_->png.empty()) {  // nothing shown yet: the next image is drawn so
    impl_->is_template = is_template;
    return {};
  }
  return impl_->show(impl_->png, is_template);
}

Status IndicatorTray::set_text(std::string_view item, std::string_view text) {
  GtkWidget* w = impl_->find(item);
  if (!w) return mivona::err("no menu item {}", item);
  // GTK wants a terminated string, which a string_view doesn't promise.
  std::string t(text);
  gtk_menu_item_set_label(GTK_MENU_ITEM(w), t.c_str());
  return {};
}

Status IndicatorTray::set_enabled(std::string_view item, bool enabled) {
  GtkWidget* w = impl_->find(item);
  if (!w) return mivona::err("no menu item {}", item);
  gtk_widget_set_sensitive(w, enabled);
  return {};
}

Status IndicatorTray::set_checked(std::string_view item, bool checked) {
  GtkWidget* w = impl_->find(item);
  if (!w || !GTK_IS_CHECK_MENU_ITEM(w)) return mivona::err("no check item {}", item);
  // Setting the state activates the item; that is no click.
  impl_->updating = true;
  // "activate" is emitted inside this call, so raising the flag just around it is enough.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
  impl_->updating = false;
  return {};
}

GtkWidget* IndicatorTray::item_widget(std::string_view id) const { return impl_->find(id); }

std::filesystem::path IndicatorTray::icon_file() const {
  return impl_->drawn.empty() ? std::filesystem::path() : impl_->drawn.front().file;
}

}  // namespace platform::tray::indicator
