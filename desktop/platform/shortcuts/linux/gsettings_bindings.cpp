#include "platform/shortcuts/linux/gsettings_bindings.hpp"

#include <gio/gio.h>

#include <string>

namespace platform::shortcuts::linux_gio {
namespace {

constexpr const char* kSchemas[] = {
    "org.gnome.desktop.wm.keybindings",
    "org.gnome.settings-daemon.plugins.media-keys",
    "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings",
    "org.gnome.shell.keybindings",
};
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

void add(std::vector<DesktopBinding>& out, const char* binding, const std::string& owner) {
  std::string b = binding ? binding : "";
  if (b.empty() || b == "disabled") return;
  out.push_back({b, owner});
}

void read_value(std::vector<DesktopBinding>& out, GVariant* v, const std::string& owner) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    add(out, g_variant_get_string(v, nullptr), owner);
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = 0;
    const gchar** items = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) add(out, items[i], owner);
    g_free(items);
  }
}

}  // namespace

std::vector<DesktopBinding> GSettingsBindings::list() {
  std::vector<DesktopBinding> out;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return out;
  for (const char* id : kSchemas) {
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (!schema) continue;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** k = keys; k && *k; ++k) {
      GVariant* v = g_settings_get_value(settings, *k);
      read_value(out, v, std::string(id) + " " + *k);
      g_variant_unref(v);
    }
    // Custom bindings live at relocatable paths listed by the media-keys schema.
    if (std::string(id) == "org.gnome.settings-daemon.plugins.media-keys" &&
        g_settings_schema_has_key(schema, "custom-keybindings")) {
      GSettingsSchema* custom = g_settings_schema_source_lookup(source, kCustom, TRUE);
      gchar** paths = g_settings_get_strv(settings, "custom-keybindings");
      for (gchar** p = paths; custom && p && *p; ++p) {
        GSettings* c = g_settings_new_full(custom, nullptr, *p);
        gchar* name = g_settings_get_string(c, "name");
        gchar* binding = g_settings_get_string(c, "binding");
        add(out, binding, std::string(kCustom) + " " + (name ? name : ""));
        g_free(name);
        g_free(binding);
        g_object_unref(c);
      }
      g_strfreev(paths);
      if (custom) g_settings_schema_unref(custom);
    }
    g_strfreev(keys);
    g_object_unref(settings);
    g_settings_schema_unref(schema);
  }
  return out;
}

}  // namespace platform::shortcuts::linux_gio
