// The desktop's key bindings as GSettings holds them: schemas of the test's own, compiled into a
// private folder, and a memory settings back end, so neither the machine's schemas nor the
// user's settings play a part.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>
#include <unistd.h>  // mkdtemp

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/shortcuts.hpp"
#include "platform/app/fake/fake_app.hpp"
#include "platform/shortcuts/fake/fake_shortcuts.hpp"
#include "platform/shortcuts/linux/gsettings_bindings.hpp"

namespace {

namespace ps = platform::shortcuts;
using ps::gsettings::GSettingsBindings;

// The parts of GNOME's schemas the bindings are read from, with their summaries; one key
// without a summary.
constexpr const char* kSchemas = R"(<?xml version="1.0" encoding="UTF-8"?>
<schemalist>
  <schema id="org.gnome.desktop.wm.keybindings" path="/org/gnome/desktop/wm/keybindings/">
    <key name="activate-window-menu" type="as">
      <default><![CDATA[['<Alt>space']]]></default>
      <summary>Activate the window menu</summary>
    </key>
    <key name="switch-input-source" type="as">
      <default><![CDATA[['<Super>space', 'XF86Keyboard']]]></default>
    </key>
    <key name="show-desktop" type="as">
      <default><![CDATA[['disabled']]]></default>
      <summary>Hide all normal windows</summary>
    </key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys" path="/org/gnome/settings-daemon/plugins/media-keys/">
    <key name="custom-keybindings" type="as">
      <default>[]</default>
      <summary>Custom keybindings</summary>
    </key>
    <key name="screensaver" type="as">
      <default><![CDATA[['<Super>l']]]></default>
      <summary>Lock screen</summary>
    </key>
    <key name="volume-step" type="i">
      <default>6</default>
      <summary>Volume step</summary>
    </key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys.custom-keybinding">
    <key name="name" type="s">
      <default>''</default>
    </key>
    <key name="command" type="s">
      <default>''</default>
    </key>
    <key name="binding" type="s">
      <default>''</default>
    </key>
  </schema>
</schemalist>
)";

// Ends in a slash because slot names are appended to it: "custom0" plus a closing slash gives a
// full GSettings path, which has to begin and end with one.
constexpr const char* kCustomPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

// Owns the folder, the compiled schemas and the back end. Values written through settings() are
// seen by GSettingsBindings because both use the same back end, so a Desktop must outlive the
// bindings made from it.
struct Desktop {
  std::filesystem::path dir;
  GSettingsSchemaSource* schemas = nullptr;
  GSettingsBackend* backend = g_memory_settings_backend_new();

  Desktop() {
    // mkdtemp writes the folder's real name over the X's, so it needs a string it can change.
    std::string t = (std::filesystem::temp_directory_path() / "mivona-gsettings-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // schema compiler reads it. The compiler picks up files by the .gschema.xml ending.
    std::ofstream(dir / "mivona-test.gschema.xml") << kSchemas;
    gchar* tool = g_find_program_in_path("glib-compile-schemas");
    EXPECT_TRUE(tool) << "glib-compile-schemas is missing";
    // Leaves schemas null, which the tests check before they go on.
    if (!tool) return;
    std::string folder = dir.string();
    const gchar* argv[] = {tool, "--strict", folder.c_str(), nullptr};
    gint status = 0;
    GError* error = nullptr;
    bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                            nullptr, &status, &error);
    // argv points at this string, so it can be freed only after the spawn.
    g_free(tool);
    EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << (error ? error->message : "compiling failed");
    // GLib expects a null error at the start of a call, and the variable is used again below.
    g_clear_error(&error);
    // With a null parent, a lookup finds the schemas in this folder and nothing from the machine.
    schemas = g_settings_schema_source_new_from_directory(folder.c_str(), nullptr, TRUE, &error);
    EXPECT_TRUE(schemas) << (error ? error->message : "");
    g_clear_error(&error);
  }
  ~Desktop() {
    if (schemas) g_settings_schema_source_unref(schemas);
    g_object_unref(backend);
    // The overload with an error code doesn't throw, as a destructor must not.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The caller owns the result and must unref it. The id has to be one from kSchemas. The path
  // stays null for a schema that has a fixed one and is required for the custom-keybinding schema,
  // which has none.
  GSettings* settings(const char* id, const char* path = nullptr) {
    GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, id, FALSE);
    GSettings* s = g_settings_new_full(schema, backend, path);
    g_settings_schema_unref(schema);
    return s;
  }

  void set_strv(const char* id, const char* key, std::vector<const char*> values) {
    // The array GSettings takes ends with a null, which is why the values come in as a copy that
    // can grow.
    values.push_back(nullptr);
    GSettings* s = settings(id);
    g_settings_set_strv(s, key, values.data());
    g_object_unref(s);
  }

  // A custom shortcut the user made in the desktop's keyboard settings.
  void add_custom(const char* slot, const char* name, const char* command, const char* binding) {
    // Writes the entry alone. To be listed, its path must also be put into the custom-keybindings
    // key, which the tests do with set_strv.
    std::string path = std::string(kCustomPath) + slot + "/";
    GSettings* s = settings("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding", path.c_str());
    g_settings_set_string(s, "name", name);
    g_settings_set_string(s, "command", command);
    g_settings_set_string(s, "binding", binding);
    g_object_unref(s);
  }
};

// Gives one "keys name" text per binding, such as "Super+KeyL Lock screen".
std::vector<std::string> listed(GSettingsBindings& bindings) {
  std::vector<std::string> out;
  for (const auto& b : bindings.list()) out.push_back(ps::fake::describe(b.key) + " " + b.name);
  std::sort(out.begin(), out.end());  // GSettings lists a schema's keys in no set order
  return out;
}

TEST(GSettingsBindings, ReadsWindowMenuMediaKeysAndCustomShortcutsWithTheirNames) {
  Desktop d;
  ASSERT_TRUE(d.schemas);
  d.add_custom("custom0", "Terminal", "x-terminal-emulator", "<Primary><Alt>t");
  d.add_custom("custom1", "", "notify-send hello", "<Super><Shift>h");
  // An entry without keys must not be listed.
  d.add_custom("custom2", "Nothing", "true", "");
  // The last two values aren't valid settings paths, one having no slashes and the other two in a
  // row, and must be passed over. The temporary strings live until the call returns, so their
  // pointers hold for its length.
  d.set_strv("org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings",
             {(std::string(kCustomPath) + "custom0/").c_str(), (std::string(kCustomPath) + "custom1/").c_str(),
              (std::string(kCustomPath) + "custom2/").c_str(), "not a path", "/a//b/"});
  GSettingsBindings bindings(d.schemas, d.backend);
  // Seven keys and entries shrink to five rows with the two valid custom ones: 'disabled' and
  // XF86Keyboard give no row, nor does volume-step, which holds a number. <Primary> reads as
  // Control.
  EXPECT_EQ(listed(bindings), (std::vector<std::string>{
                                  "Alt+Space Activate the window menu",
                                  "Control+Alt+KeyT Terminal",
                                  "Super+KeyL Lock screen",
                                  "Super+Shift+KeyH notify-send hello",  // no name: its command
                                  "Super+Space Switch input source",  // no summary: the key, readable
                              }));
}

TEST(GSettingsBindings, ConflictsNameTheWindowMenuAndTheCustomTerminalShortcut) {
  Desktop d;
  ASSERT_TRUE(d.schemas);
  d.add_custom("custom0", "Terminal", "x-terminal-emulator", "<Primary><Alt>t");
  d.set_strv("org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings",
             {(std::string(kCustomPath) + "custom0/").c_str()});
  platform::fake::FakeApp app;
  // The app is declared after the Desktop and so destroyed before it, which keeps the schemas and
  // back end alive for as long as the app holds the bindings.
  app.facilities().install<ps::DesktopBindings>(std::make_shared<GSettingsBindings>(d.schemas, d.backend));
  EXPECT_EQ(shortcuts::conflict(app, "Alt+Space"), "the desktop's shortcut for “Activate the window menu”");
  EXPECT_EQ(shortcuts::conflict(app, "Control+Alt+T"), "the desktop's shortcut for “Terminal”");
  EXPECT_EQ(shortcuts::conflict(app, "Alt+Shift+Space"), std::nullopt);
  // Alt+Space belongs to the window menu here, so the answer is the combination found free just
  // above.
  EXPECT_EQ(shortcuts::first_free(app), "Alt+Shift+Space");
  // Control+Alt+T is taken by the custom entry, so a different combination has to be offered
  // beside the dictation shortcut passed in.
  EXPECT_EQ(shortcuts::first_free_transcribe(app, "Alt+Shift+Space"), "Alt+Shift+T");
}

}  // namespace
