// The tray menu of a program under test as the desktop's tray area reads it, over the menu's
// D-Bus interface: labels by item, clicks.
#pragma once

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

namespace desktop_test {

// Finds the menu's object path once, on construction, and then asks the program for a fresh layout
// on each lookup or click. The layout comes back as nested variants, which are flattened into id
// and label pairs. Check ok() before anything else, since the other methods send their calls to
// the path found here.
class TrayMenu {
 public:
  // `item` is what the program registered with the tray host: "<bus name><object path>".
  explicit TrayMenu(const std::string& item) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The first slash splits the text, so it must hold one: ":1.42/StatusNotifierItem" gives the
    // bus name ":1.42" and the path "/StatusNotifierItem".
    auto slash = item.find('/');
    name_ = item.substr(0, slash);
    GVariant* menu = call(item.substr(slash).c_str(), "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (menu) {
      GVariant* inner = nullptr;
      g_variant_get(menu, "(v)", &inner);
      menu_ = g_variant_get_string(inner, nullptr);
      g_variant_unref(inner);
      g_variant_unref(menu);
    }
  }
  ~TrayMenu() {
    if (bus_) g_object_unref(bus_);
  }
  bool ok() const { return bus_ && !menu_.empty(); }

  // Label by item id (the menu's own numbers), in menu order; mnemonics' underscores dropped.
  std::vector<std::pair<int, std::string>> items() {
    std::vector<std::pair<int, std::string>> out;
    // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
    // all properties.
    GVariant* layout = call(menu_.c_str(), "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return out;
    // Child 0 of the reply is the layout's revision; the tree is child 1.
    GVariant* root = g_variant_get_child_value(layout, 1);
    collect(root, out);
    g_variant_unref(root);
    g_variant_unref(layout);
    return out;
  }
  std::string label_of(const std::string& prefix) {
    for (const auto& [id, label] : items())
      if (label.rfind(prefix, 0) == 0) return label;
    return {};
  }
  // The label must match in full, without underscores, and the first match is clicked. True means
  // the program answered the call, not that the click's work is done.
  bool click(const std::string& label) {
    for (const auto& [id, l] : items()) {
      if (l != label) continue;
      GVariant* r = call(menu_.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(r);
      return r != nullptr;
    }
    return false;
  }

 private:
  // Waits at most 5 seconds. Null stands for a failed call or no bus; otherwise the caller must
  // unref the reply.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args) {
    if (!bus_) return nullptr;
    return g_dbus_connection_call_sync(bus_, name_.c_str(), path, iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  // Depth first, parent before children. A node without a label adds nothing, but its children are
  // still visited.
  static void collect(GVariant* node, std::vector<std::pair<int, std::string>>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    // The label is borrowed from props, so it is copied before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) {
      std::string l;
      for (const char* c = label; *c; ++c)
        if (*c != '_') l += *c;
      out.push_back({id, l});
    }
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      collect(child, out);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
  }

  GDBusConnection* bus_ = nullptr;
  std::string name_;
  std::string menu_;
};

}  // namespace desktop_test
