/*
 * Collects the desktop's key bindings by walking a fixed list of GSettings schemas. For each
 * installed one, list reads the keys in turn, takes strings and string arrays as candidate
 * bindings, and keeps those that parse_gtk_binding can turn into a HotKey. The media-keys schema
 * also leads to the user's custom shortcuts, each stored at its own path. Results aren't cached
 * here; a new call reads the settings again.
 */
#include "platform/shortcuts/linux/gsettings_bindings.hpp"

#include <cctype>
#include <string>

#include "platform/shortcuts/keys.hpp"

namespace platform::shortcuts::gsettings {
namespace {

constexpr const char* kSchemas[] = {
    "org.gnome.desktop.wm.keybindings",
    "org.gnome.settings-daemon.plugins.media-keys",
    "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings",
    "org.gnome.shell.keybindings",
};
constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
// A relocatable schema: it has no path of its own, so read_custom supplies one for each shortcut.
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

// "switch-input-source" reads "Switch input source": the name of a key whose schema gives no
// summary.
std::string readable(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c == '-' || c == '_') c = ' ';
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

void add(std::vector<DesktopBinding>& out, const char* binding, const std::string& name) {
  // "disabled", empty texts, the custom bindings' paths and keys outside the table don't parse.
  if (auto key = parse_gtk_binding(binding ? binding : "")) out.push_back({*key, name});
}

// A key with several bindings yields one entry for each that parses, all under the same name.
// Values of other types are skipped.
void read_value(std::vector<DesktopBinding>& out, GVariant* v, const std::string& name) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    add(out, g_variant_get_string(v, nullptr), name);
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = 0;
    const gchar** items = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) add(out, items[i], name);
    // g_variant_get_strv allocates only the array; the strings belong to the variant, so
    // g_strfreev here would free memory it doesn't own.
    g_free(items);
  }
}

// The key must exist in the schema; list passes names the schema itself listed. The summary
// belongs to k, so it is copied before the unref.
std::string summary_or_readable(GSettingsSchema* schema, const char* key) {
  GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
  const gchar* summary = g_settings_schema_key_get_summary(k);
  std::string name = summary && *summary ? summary : readable(key);
  g_settings_schema_key_unref(k);
  return name;
}

// A path GSettings accepts: "/" at both ends, no "//".
bool valid_path(std::string_view path) {
  return path.size() > 1 && path.front() == '/' && path.back() == '/' && path.find("//") == std::string_view::npos;
}

// The user's custom shortcuts live at the relocatable paths the media-keys schema lists.
void read_custom(std::vector<DesktopBinding>& out, GSettingsSchemaSource* source, GSettings* media_keys,
                 GSettingsBackend* backend) {
  GSettingsSchema* custom = g_settings_schema_source_lookup(source, kCustom, TRUE);
  if (!custom) return;
  gchar** paths = g_settings_get_strv(media_keys, "custom-keybindings");
  for (gchar** p = paths; p && *p; ++p) {
    if (!valid_path(*p)) continue;  // GSettings aborts the program on any other
    GSettings* c = g_settings_new_full(custom, backend, *p);
    gchar* name = g_settings_get_string(c, "name");
    gchar* command = g_settings_get_string(c, "command");
    gchar* binding = g_settings_get_string(c, "binding");
    // An empty name falls back to the command, and an empty command to a fixed text. The choice is
    // copied into out before the strings are freed.
    add(out, binding, *name ? name : *command ? command : "Custom shortcut");
    g_free(name);
    g_free(command);
    g_free(binding);
    g_object_unref(c);
  }
  g_strfreev(paths);
  g_settings_schema_unref(custom);
}

}  // namespace

GSettingsBindings::GSettingsBindings(GSettingsSchemaSource* schemas, GSettingsBackend* backend)
    : schemas_(schemas ? g_settings_schema_source_ref(schemas) : nullptr),
      backend_(backend ? static_cast<GSettingsBackend*>(g_object_ref(backend)) : nullptr) {}

GSettingsBindings::~GSettingsBindings() {
  if (schemas_) g_settings_schema_source_unref(schemas_);
  if (backend_) g_object_unref(backend_);
}

std::vector<DesktopBinding> GSettingsBindings::list() {
  std::vector<DesktopBinding> out;
  // The default source is borrowed, so it isn't unreferenced.
  GSettingsSchemaSource* source = schemas_ ? schemas_ : g_settings_schema_source_get_default();
  if (!source) return out;
  for (const char* id : kSchemas) {
    // The lookup returns null for a schema that isn't installed, whereas g_settings_new would
    // abort the program. TRUE searches parent sources too.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (!schema) continue;
    GSettings* settings = g_settings_new_full(schema, backend_, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** k = keys; k && *k; ++k) {
      GVariant* v = g_settings_get_value(settings, *k);
      read_value(out, v, summary_or_readable(schema, *k));
      g_variant_unref(v);
    }
    g_strfreev(keys);
    // The key is checked for first because reading one the schema lacks aborts the program.
    if (std::string_view(id) == kMediaKeys && g_settings_schema_has_key(schema, "custom-keybindings"))
      read_custom(out, source, settings, backend_);
    g_object_unref(settings);
    g_settings_schema_unref(schema);
  }
  return out;
}

}  // namespace platform::shortcuts::gsettings
