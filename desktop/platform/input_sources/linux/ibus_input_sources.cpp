#include "platform/input_sources/linux/ibus_input_sources.hpp"

#include <gio/gio.h>
#include <ibus.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace platform::input_sources::ibus {
namespace {

constexpr const char* kIbusSchema = "org.freedesktop.ibus.general";
constexpr const char* kGnomeSchema = "org.gnome.desktop.input-sources";

// The settings of a schema, or null when the schema isn't installed.
GSettings* settings_of(const char* schema) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* s = source ? g_settings_schema_source_lookup(source, schema, TRUE) : nullptr;
  if (!s) return nullptr;
  g_settings_schema_unref(s);
  return g_settings_new(schema);
}

bool gnome_in_use() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop && std::strstr(desktop, "GNOME");
}

std::vector<std::string> preload(GSettings* s) {
  std::vector<std::string> names;
  gchar** list = g_settings_get_strv(s, "preload-engines");
  for (gchar** p = list; p && *p; ++p) names.emplace_back(*p);
  g_strfreev(list);
  return names;
}

bool in_gnome_sources(GSettings* s, const std::string& engine) {
  GVariant* v = g_settings_get_value(s, "sources");
  bool found = false;
  GVariantIter it;
  const gchar *type, *id;
  g_variant_iter_init(&it, v);
  while (g_variant_iter_next(&it, "(&s&s)", &type, &id))
    if (std::strcmp(type, "ibus") == 0 && engine == id) found = true;
  g_variant_unref(v);
  return found;
}

}  // namespace

IbusInputSources::~IbusInputSources() {
  if (bus_) g_object_unref(bus_);
}

mivona::Result<IBusBus*> IbusInputSources::bus() {
  if (!bus_) {
    ibus_init();
    bus_ = ibus_bus_new();
  }
  if (!bus_ || !ibus_bus_is_connected(bus_)) return mivona::Error("the IBus daemon isn't running");
  return bus_;
}

mivona::Result<bool> IbusInputSources::listed(const std::string& engine) {
  auto connected = bus();
  if (!connected) return std::move(connected).error();
  IBusBus* b = *connected;
  const gchar* names[] = {engine.c_str(), nullptr};
  IBusEngineDesc** descs = ibus_bus_get_engines_by_names(b, names);
  bool found = false;
  for (IBusEngineDesc** d = descs; d && *d; ++d) {
    if (engine == ibus_engine_desc_get_name(*d)) found = true;
    g_object_unref(*d);
  }
  g_free(descs);
  if (!found) found = ibus_bus_name_has_owner(b, ("org.freedesktop.IBus." + engine).c_str());
  return found;
}

mivona::Result<bool> IbusInputSources::enabled(const std::string& engine) {
  GSettings* s = settings_of(kIbusSchema);
  if (!s) return mivona::Error("IBus's settings aren't installed");
  auto names = preload(s);
  g_object_unref(s);
  for (const auto& n : names)
    if (n == engine) return true;
  if (GSettings* g = gnome_in_use() ? settings_of(kGnomeSchema) : nullptr) {
    bool found = in_gnome_sources(g, engine);
    g_object_unref(g);
    return found;
  }
  return false;
}

mivona::Status IbusInputSources::enable(const std::string& engine) {
  GSettings* s = settings_of(kIbusSchema);
  if (!s) return mivona::Error("IBus's settings aren't installed");
  auto names = preload(s);
  bool there = false;
  for (const auto& n : names) there = there || n == engine;
  // The user's own sources stay, in their order; a list without a keyboard layout would leave
  // the desktop with our engine alone, so the current one goes first when the list was empty.
  if (names.empty())
    if (auto now = current(); now && !now->empty() && *now != engine) names.push_back(*now);
  if (!there) names.push_back(engine);
  std::vector<const gchar*> strv;
  for (const auto& n : names) strv.push_back(n.c_str());
  strv.push_back(nullptr);
  bool written = g_settings_set_strv(s, "preload-engines", strv.data());
  g_settings_sync();
  g_object_unref(s);
  if (!written) return mivona::Error("couldn't change IBus's input sources");
  if (auto b = bus()) ibus_bus_preload_engines(*b, strv.data());

  if (GSettings* g = gnome_in_use() ? settings_of(kGnomeSchema) : nullptr) {
    if (!in_gnome_sources(g, engine)) {
      GVariant* old = g_settings_get_value(g, "sources");
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
      GVariantIter it;
      const gchar *type, *id;
      g_variant_iter_init(&it, old);
      while (g_variant_iter_next(&it, "(&s&s)", &type, &id)) g_variant_builder_add(&builder, "(ss)", type, id);
      g_variant_builder_add(&builder, "(ss)", "ibus", engine.c_str());
      g_settings_set_value(g, "sources", g_variant_builder_end(&builder));
      g_variant_unref(old);
      g_settings_sync();
    }
    g_object_unref(g);
  }
  return mivona::ok();
}

mivona::Result<std::string> IbusInputSources::current() {
  auto connected = bus();
  if (!connected) return std::move(connected).error();
  IBusBus* b = *connected;
  IBusEngineDesc* desc = ibus_bus_get_global_engine(b);
  if (!desc) return std::string();
  std::string name = ibus_engine_desc_get_name(desc);
  g_object_unref(desc);
  return name;
}

mivona::Status IbusInputSources::select(const std::string& engine) {
  auto connected = bus();
  if (!connected) return std::move(connected).error();
  IBusBus* b = *connected;
  if (!ibus_bus_set_global_engine(b, engine.c_str())) return mivona::err("couldn't switch input source ({})", engine);
  return mivona::ok();
}

bool IbusInputSources::is_keyboard_layout(const std::string& engine) const { return engine.rfind("xkb:", 0) == 0; }

mivona::Status IbusInputSources::start_engine(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
  std::vector<gchar*> argv{const_cast<gchar*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib starts it through an intermediate child, so the engine
  // outlives this program and no zombie is left behind. It writes to the system log, and
  // holds none of this program's output open (a reader of it would wait for the engine).
  const auto flags = GSpawnFlags(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    mivona::Error e(error->message);
    g_error_free(error);
    return e;
  }
  return mivona::ok();
}

mivona::Status IbusInputSources::stop_engine(pid_t pid, const std::filesystem::path& program) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).native();
  if (ec) return mivona::Error::from_errno(ec.value(), "reading the engine's program");
  // A program replaced on disk since the process started reads "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  if (std::filesystem::path(exe) != program) return mivona::err("process {} isn't the input method ({})", pid, exe);
  if (kill(pid, SIGTERM) != 0) return mivona::Error::from_errno(errno, "stopping the input method");
  return mivona::ok();
}

mivona::Status IbusInputSources::open_settings() {
  gchar* path = g_find_program_in_path("ibus-setup");
  if (!path) return mivona::Error("this desktop has no input-method settings (ibus-setup isn't installed)");
  gchar* argv[] = {path, nullptr};
  GError* error = nullptr;
  gboolean ok = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, nullptr, &error);
  g_free(path);
  if (!ok) {
    mivona::Error e(error->message);
    g_error_free(error);
    return e;
  }
  return mivona::ok();
}

}  // namespace platform::input_sources::ibus
