#include "platform/input_sources/linux/ibus_input_sources.hpp"

#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>
#include <ibus.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/display/linux/shortcut_holds.hpp"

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

// The error a GLib call reported, under `what`; frees it.
mivona::Error gerror(std::string what, GError* error) {
  mivona::Error e(error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return std::move(e).context(std::move(what));
}

// An engine description as the daemon sends it (a serialized IBusEngineDesc, possibly boxed
// in variants); null when it is something else.
IBusEngineDesc* engine_desc(GVariant* value) {
  if (!value) return nullptr;
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  IBusSerializable* object = g_variant_is_of_type(v, G_VARIANT_TYPE_TUPLE) ? ibus_serializable_deserialize(v) : nullptr;
  g_variant_unref(v);
  if (!object) return nullptr;
  g_object_ref_sink(object);
  if (!IBUS_IS_ENGINE_DESC(object)) {
    g_object_unref(object);
    return nullptr;
  }
  return IBUS_ENGINE_DESC(object);
}

}  // namespace

IbusInputSources::~IbusInputSources() {
  if (bus_) g_object_unref(bus_);
}

// A connection of this object's own to the daemon, never libibus's shared IBusBus: in a
// program that runs GTK's IBus input module (GTK_IM_MODULE=ibus, the usual desktop), the
// module has opened that shared object asynchronously, and it is connected only once the main
// loop has run, while the set-up asks the daemon from the main thread before that. A
// connection that closed (the daemon restarted) is opened again.
mivona::Result<GDBusConnection*> IbusInputSources::bus() {
  if (bus_ && !g_dbus_connection_is_closed(bus_)) return bus_;
  if (bus_) g_object_unref(std::exchange(bus_, nullptr));
  ibus_init();  // the types the daemon's answers are read into
  const gchar* address = ibus_get_address();
  if (!address) return mivona::Error("the IBus daemon isn't running");
  GError* error = nullptr;
  const auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  bus_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  if (!bus_) return gerror("the IBus daemon isn't running", error);
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  return bus_;
}

mivona::Result<GVariant*> IbusInputSources::call(const char* service, const char* path, const char* interface,
                                                 const char* method, GVariant* args, const GVariantType* reply) {
  auto connected = bus();
  if (!connected) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return std::move(connected).error();
  }
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(*connected, service, path, interface, method, args, reply,
                                                 G_DBUS_CALL_FLAGS_NONE, ibus_get_timeout(), nullptr, &error);
  if (!answer) return gerror(std::string("asking the IBus daemon (") + method + ")", error);
  return answer;
}

mivona::Result<bool> IbusInputSources::listed(const std::string& engine) {
  const gchar* names[] = {engine.c_str(), nullptr};
  auto answer = call(IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, IBUS_INTERFACE_IBUS, "GetEnginesByNames",
                     g_variant_new("(^as)", names), G_VARIANT_TYPE("(av)"));
  if (!answer) return std::move(answer).error();
  bool found = false;
  GVariantIter* it = nullptr;
  g_variant_get(*answer, "(av)", &it);
  GVariant* serialized = nullptr;
  while (g_variant_iter_loop(it, "v", &serialized))
    if (auto* desc = engine_desc(serialized)) {
      found = found || engine == ibus_engine_desc_get_name(desc);
      g_object_unref(desc);
    }
  g_variant_iter_free(it);
  g_variant_unref(*answer);
  if (found) return true;
  // The daemon's engine lists hold the engines of installed components only; a component
  // that its running program registered is found by the bus name its engine holds.
  auto owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", ("org.freedesktop.IBus." + engine).c_str()), G_VARIANT_TYPE("(b)"));
  if (!owned) return std::move(owned).error();
  gboolean has = FALSE;
  g_variant_get(*owned, "(b)", &has);
  g_variant_unref(*owned);
  return bool(has);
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
  // The daemon starts the engines it preloads; one it can't reach yet starts with its program.
  if (auto set = call(IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, "org.freedesktop.DBus.Properties", "Set",
                      g_variant_new("(ssv)", IBUS_INTERFACE_IBUS, "PreloadEngines", g_variant_new_strv(strv.data(), -1)),
                      nullptr))
    g_variant_unref(*set);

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
  if (auto connected = bus(); !connected) return std::move(connected).error();
  // The daemon answers an error while no engine is selected.
  auto answer = call(IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", IBUS_INTERFACE_IBUS, "GlobalEngine"), G_VARIANT_TYPE("(v)"));
  if (!answer) return std::string();
  GVariant* value = nullptr;
  g_variant_get(*answer, "(v)", &value);
  g_variant_unref(*answer);
  std::string name;
  if (auto* desc = engine_desc(value)) {
    name = ibus_engine_desc_get_name(desc);
    g_object_unref(desc);
  }
  g_variant_unref(value);
  return name;
}

mivona::Status IbusInputSources::select(const std::string& engine) {
  auto answer = call(IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, IBUS_INTERFACE_IBUS, "SetGlobalEngine",
                     g_variant_new("(s)", engine.c_str()), nullptr);
  if (!answer) return std::move(answer).error().context(fmt::format("couldn't switch input source ({})", engine));
  g_variant_unref(*answer);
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

namespace {

// The program of a desktop entry, found on the path; empty when the entry or its program is
// missing.
std::string program_of(const char* desktop_id) {
  GDesktopAppInfo* info = g_desktop_app_info_new(desktop_id);
  if (!info) return {};
  const char* exec = g_app_info_get_executable(G_APP_INFO(info));
  std::string program = exec ? exec : "";
  g_object_unref(info);
  if (program.empty()) return {};
  gchar* path = g_find_program_in_path(program.c_str());
  if (!path) return {};
  std::string found = path;
  g_free(path);
  return found;
}

}  // namespace

// GNOME lists IBus's engines among the input sources of its keyboard panel. Elsewhere (KDE's
// keyboard settings hold layouts only) IBus's own preferences add an input method.
mivona::Status IbusInputSources::open_settings() {
  std::vector<std::string> argv;
  for (const char* id : {"org.gnome.Settings.desktop", "gnome-control-center.desktop"}) {
    if (std::string program = program_of(id); !program.empty()) {
      argv = {program, "keyboard"};
      break;
    }
  }
  if (argv.empty()) {
    std::string setup = program_of("org.freedesktop.IBus.Setup.desktop");
    if (setup.empty()) {
      gchar* path = g_find_program_in_path("ibus-setup");
      if (path) setup = path;
      g_free(path);
    }
    if (setup.empty()) return mivona::Error("this desktop has no input-method settings (ibus-setup isn't installed)");
    argv = {setup};
  }
  std::vector<gchar*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GError* error = nullptr;
  gboolean ok =
      g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, nullptr, &error);
  if (!ok) {
    mivona::Error e(error->message);
    g_error_free(error);
    return e;
  }
  return mivona::ok();
}

bool IbusInputSources::wait_for_focus_back(std::chrono::milliseconds limit) {
  return platform::x11::wait_for_shortcut_keys_up(limit);
}

}  // namespace platform::input_sources::ibus
