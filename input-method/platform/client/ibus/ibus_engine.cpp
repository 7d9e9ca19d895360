#include "platform/client/ibus/ibus_engine.hpp"

#include <ibus.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "log.hpp"

namespace mivona_ime::ibus {
namespace {

constexpr const char* kEngineName = "mivona";
// The client name of the daemon's own stand-in input context. The daemon focuses it whenever
// no application's context has the focus: a program that doesn't use the input method, or a
// GTK entry that hides its text (GTK takes its input context out of the focus there, without
// telling any content type). Text marked or committed on it reaches no field.
constexpr std::string_view kStandInClient = "fake";

// What every engine instance shares: the timers, the broadcast and which instance has focus.
struct Shared {
  Timers* timers = nullptr;
  InputController::Broadcast broadcast;
  InputController* active = nullptr;
};
Shared* g_shared = nullptr;

class IbusClient : public Client {
 public:
  explicit IbusClient(IBusEngine* engine) : engine_(engine) {}

  void set_preedit(const std::string& text) override {
    IBusText* t = ibus_text_new_from_string(text.c_str());
    guint length = ibus_text_get_length(t);
    if (text.empty()) {
      ibus_engine_update_preedit_text_with_mode(engine_, t, 0, FALSE, IBUS_ENGINE_PREEDIT_CLEAR);
      return;
    }
    ibus_text_append_attribute(t, IBUS_ATTR_TYPE_UNDERLINE, IBUS_ATTR_UNDERLINE_SINGLE, 0, gint(length));
    // Commit mode: when the focus leaves or the application resets the field, the toolkit
    // itself commits the preedit into the field it belongs to. Committing from here at that
    // moment could land the text in the field that takes the focus next.
    ibus_engine_update_preedit_text_with_mode(engine_, t, length, TRUE, IBUS_ENGINE_PREEDIT_COMMIT);
  }
  void commit(const std::string& text) override {
    ibus_engine_commit_text(engine_, ibus_text_new_from_string(text.c_str()));
    reported_ = false;
    // Asks the field for its text again: it answers after it has handled the commit.
    if (tells_text()) {
      IBusText* t = nullptr;
      guint cursor = 0, anchor = 0;
      ibus_engine_get_surrounding_text(engine_, &t, &cursor, &anchor);
    }
  }
  std::optional<bool> shows_commit(const std::string& text) const override {
    if (!tells_text()) return std::nullopt;
    if (!reported_) return false;
    // Toolkits report a stretch around the caret (a text view its paragraph): only the end of
    // the commit's last line is looked for.
    constexpr glong kTail = 16;
    const char* last = std::strrchr(text.c_str(), '\n');
    std::string line = last ? std::string(last + 1) : text;
    glong chars = g_utf8_strlen(line.c_str(), -1);
    if (chars > kTail) line = g_utf8_offset_to_pointer(line.c_str(), chars - kTail);
    return before_caret_.size() >= line.size() &&
           before_caret_.compare(before_caret_.size() - line.size(), line.size(), line) == 0;
  }
  void spin(std::chrono::milliseconds spell) override {
    bool done = false;
    guint timer = g_timeout_add(
        guint(spell.count()),
        [](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    (void)timer;
  }
  // The field's report of its text around the caret.
  void reported(IBusText* text, guint cursor) {
    const gchar* s = text ? ibus_text_get_text(text) : nullptr;
    before_caret_.clear();
    if (s && cursor <= guint(g_utf8_strlen(s, -1)))
      before_caret_.assign(s, size_t(g_utf8_offset_to_pointer(s, glong(cursor)) - s));
    reported_ = true;
  }
  std::optional<char32_t> char_before_caret() const override {
    if (!(engine_->client_capabilities & IBUS_CAP_SURROUNDING_TEXT)) return std::nullopt;
    IBusText* text = nullptr;
    guint cursor = 0, anchor = 0;
    ibus_engine_get_surrounding_text(engine_, &text, &cursor, &anchor);
    if (!text || cursor == 0) return std::nullopt;
    const gchar* s = ibus_text_get_text(text);
    if (!s || cursor > ibus_text_get_length(text)) return std::nullopt;
    return char32_t(g_utf8_get_char(g_utf8_offset_to_pointer(s, glong(cursor) - 1)));
  }
  std::optional<std::array<double, 4>> line() const override {
    const IBusRectangle& r = engine_->cursor_area;
    if (r.height <= 0 || (r.x == 0 && r.y == 0)) return std::nullopt;
    return std::array<double, 4>{double(r.x), double(r.y), double(r.width), double(r.height)};
  }
  std::string app_id() const override { return app_id_; }
  bool is_private() const override {
    return purpose_ == IBUS_INPUT_PURPOSE_PASSWORD || purpose_ == IBUS_INPUT_PURPOSE_PIN ||
           (hints_ & IBUS_INPUT_HINT_PRIVATE) != 0;
  }

  // The focused context's: its client stands for the application's id; its content type
  // arrives after the focus, and only from contexts that have one.
  void focused(const gchar* client) {
    app_id_ = client ? client : "";
    stand_in_ = app_id_ == kStandInClient;
    purpose_ = IBUS_INPUT_PURPOSE_FREE_FORM;
    hints_ = 0;
  }

  bool tells_text() const { return (engine_->client_capabilities & IBUS_CAP_SURROUNDING_TEXT) != 0; }

  std::string app_id_;
  bool stand_in_ = false;
  guint purpose_ = IBUS_INPUT_PURPOSE_FREE_FORM;
  guint hints_ = 0;

 private:
  IBusEngine* engine_;
  bool reported_ = false;     // the field has reported its text since the last commit
  std::string before_caret_;  // what it reported before its caret
};

struct Instance {
  explicit Instance(IBusEngine* engine)
      : client(engine), controller(client, *g_shared->timers, g_shared->broadcast) {}
  IbusClient client;
  InputController controller;
};

// Modifier keys alone: they type nothing and lock nothing in.
bool is_modifier(guint keyval) {
  return (keyval >= IBUS_KEY_Shift_L && keyval <= IBUS_KEY_Hyper_R) ||
         (keyval >= IBUS_KEY_ISO_Lock && keyval <= IBUS_KEY_ISO_Level5_Lock) || keyval == IBUS_KEY_Mode_switch ||
         keyval == IBUS_KEY_Num_Lock;
}

KeyPress key_press(guint keyval, guint keycode, guint state) {
  KeyPress k;
  k.code = keycode;
  k.modifier = is_modifier(keyval);
  k.shortcut = (state & (IBUS_CONTROL_MASK | IBUS_MOD1_MASK | IBUS_SUPER_MASK | IBUS_MOD4_MASK)) != 0;
  k.erase = keyval == IBUS_KEY_BackSpace;
  if (keyval == IBUS_KEY_Return || keyval == IBUS_KEY_KP_Enter || keyval == IBUS_KEY_ISO_Enter) {
    k.chars = "\r";
  } else if (gunichar c = ibus_keyval_to_unicode(keyval); c != 0) {
    char utf8[8] = {};
    k.chars.assign(utf8, size_t(g_unichar_to_utf8(c, utf8)));
  }
  return k;
}

}  // namespace
}  // namespace mivona_ime::ibus

// The GObject type of the engine, in the C shape GObject expects.
struct MivonaEngine {
  IBusEngine parent;
  mivona_ime::ibus::Instance* instance;
};
struct MivonaEngineClass {
  IBusEngineClass parent;
};
G_DEFINE_TYPE(MivonaEngine, mivona_engine, IBUS_TYPE_ENGINE)

namespace {

using mivona_ime::ibus::g_shared;
using mivona_ime::ibus::Instance;
using mivona_ime::ibus::kStandInClient;

Instance* instance_of(IBusEngine* e) { return reinterpret_cast<MivonaEngine*>(e)->instance; }

void activate(IBusEngine* e) {
  Instance* i = instance_of(e);
  if (!i) return;
  if (i->client.stand_in_) {
    if (g_shared->active == &i->controller) g_shared->active = nullptr;
    return;
  }
  g_shared->active = &i->controller;
}
void deactivate(IBusEngine* e) {
  Instance* i = instance_of(e);
  if (!i) return;
  i->controller.deactivate(true);
  if (g_shared->active == &i->controller) g_shared->active = nullptr;
}

// Only a daemon that hasn't yet learnt that this engine takes context ids (the first engine of
// ours it makes) says a bare FocusIn. The context may then be its stand-in as well as an
// application's, so it counts as the stand-in: text marked there could reach no field while
// the dictation counted it as written. The main program then selects the input method again,
// and the daemon tells the engine it makes next whose context it is.
void on_focus_in(IBusEngine* e) {
  if (Instance* i = instance_of(e)) i->client.focused(kStandInClient.data());
  activate(e);
}
void on_focus_in_id(IBusEngine* e, const gchar* path, const gchar* client) {
  if (Instance* i = instance_of(e)) i->client.focused(client);
  IBUS_ENGINE_CLASS(mivona_engine_parent_class)->focus_in_id(e, path, client);
  activate(e);
}
void on_focus_out(IBusEngine* e) { deactivate(e); }
void on_focus_out_id(IBusEngine* e, const gchar* path) {
  IBUS_ENGINE_CLASS(mivona_engine_parent_class)->focus_out_id(e, path);
  deactivate(e);
}
void on_enable(IBusEngine* e) {
  IBUS_ENGINE_CLASS(mivona_engine_parent_class)->enable(e);
  activate(e);
}
void on_disable(IBusEngine* e) {
  deactivate(e);
  IBUS_ENGINE_CLASS(mivona_engine_parent_class)->disable(e);
}
void on_reset(IBusEngine* e) {
  if (Instance* i = instance_of(e)) i->controller.composition_ended(true);
}
gboolean on_key(IBusEngine* e, guint keyval, guint keycode, guint state) {
  if (state & IBUS_RELEASE_MASK) return FALSE;
  Instance* i = instance_of(e);
  if (i && !i->client.stand_in_) i->controller.handle(mivona_ime::ibus::key_press(keyval, keycode, state));
  return FALSE;
}
void on_surrounding_text(IBusEngine* e, IBusText* text, guint cursor, guint anchor) {
  IBUS_ENGINE_CLASS(mivona_engine_parent_class)->set_surrounding_text(e, text, cursor, anchor);
  if (Instance* i = instance_of(e)) i->client.reported(text, cursor);
}
void on_content_type(IBusEngine* e, guint purpose, guint hints) {
  IBUS_ENGINE_CLASS(mivona_engine_parent_class)->set_content_type(e, purpose, hints);
  if (Instance* i = instance_of(e)) {
    i->client.purpose_ = purpose;
    i->client.hints_ = hints;
  }
}
void on_destroy(IBusObject* o) {
  auto* self = reinterpret_cast<MivonaEngine*>(o);
  if (self->instance) {
    if (g_shared && g_shared->active == &self->instance->controller) g_shared->active = nullptr;
    delete self->instance;
    self->instance = nullptr;
  }
  IBUS_OBJECT_CLASS(mivona_engine_parent_class)->destroy(o);
}

IBusEngine* create_engine(IBusFactory* factory, const gchar* name, gpointer) {
  if (g_strcmp0(name, mivona_ime::ibus::kEngineName) != 0) return nullptr;  // the factory's own table
  static unsigned made = 0;
  gchar* path = g_strdup_printf("/org/freedesktop/IBus/Engine/Mivona/%u", ++made);
  GObject* engine = G_OBJECT(g_object_new(mivona_engine_get_type(), "engine-name", name, "object-path", path,
                                          "connection", ibus_service_get_connection(IBUS_SERVICE(factory)),
                                          "has-focus-id", TRUE, nullptr));
  g_free(path);
  return IBUS_ENGINE(engine);
}

}  // namespace

static void mivona_engine_init(MivonaEngine* self) {
  self->instance = g_shared ? new Instance(IBUS_ENGINE(self)) : nullptr;
}

static void mivona_engine_class_init(MivonaEngineClass* klass) {
  IBUS_OBJECT_CLASS(klass)->destroy = on_destroy;
  IBusEngineClass* e = IBUS_ENGINE_CLASS(klass);
  e->process_key_event = on_key;
  e->focus_in = on_focus_in;
  e->focus_in_id = on_focus_in_id;
  e->focus_out = on_focus_out;
  e->focus_out_id = on_focus_out_id;
  e->enable = on_enable;
  e->disable = on_disable;
  e->reset = on_reset;
  e->set_content_type = on_content_type;
  e->set_surrounding_text = on_surrounding_text;
}

namespace mivona_ime::ibus {

GlibTimers::~GlibTimers() {
  for (auto& [id, source] : sources_) g_source_remove(source);
}

Timers::Id GlibTimers::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  Id id = next_++;
  struct Job {
    GlibTimers* timers;
    Id id;
    std::function<void()> fn;
  };
  sources_[id] = g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(delay.count()),
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        job->timers->sources_.erase(job->id);
        job->fn();
        return G_SOURCE_REMOVE;
      },
      new Job{this, id, std::move(fn)}, [](gpointer p) { delete static_cast<Job*>(p); });
  return id;
}

void GlibTimers::cancel(Id id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  g_source_remove(it->second);
  sources_.erase(it);
}

Engines::Engines(Timers& timers, InputController::Broadcast broadcast) {
  g_shared = new Shared{&timers, std::move(broadcast), nullptr};
}

Engines::~Engines() {
  delete g_shared;
  g_shared = nullptr;
}

InputController* Engines::active() { return g_shared ? g_shared->active : nullptr; }

mivona::Status Engines::start(const std::filesystem::path& component, const std::filesystem::path& icon,
                              const std::string& exec, GMainLoop* loop) {
  ibus_init();
  IBusBus* bus = ibus_bus_new();
  if (!ibus_bus_is_connected(bus)) return mivona::Error("the IBus daemon isn't running");
  g_signal_connect(bus, "disconnected", G_CALLBACK(+[](IBusBus*, gpointer loop) {
                     log("the IBus daemon went away");
                     g_main_loop_quit(static_cast<GMainLoop*>(loop));
                   }),
                   loop);
  IBusFactory* factory = ibus_factory_new(ibus_bus_get_connection(bus));
  ibus_factory_add_engine(factory, kEngineName, mivona_engine_get_type());
  // Engines made here tell the daemon they take the focused context's id: only then does it
  // say which context has the focus and whose it is (FocusInId), so the engine knows an
  // application's field from its own stand-in context.
  g_signal_connect(factory, "create-engine", G_CALLBACK(create_engine), nullptr);

  // The description file names the component and its engine; this copy adds what only the
  // running program knows: where its icon is and how it was started.
  IBusComponent* described = ibus_component_new_from_file(component.c_str());
  if (!described) return mivona::err("couldn't read the component description {}", component.native());
  IBusComponent* c = ibus_component_new(
      ibus_component_get_name(described), ibus_component_get_description(described),
      ibus_component_get_version(described), ibus_component_get_license(described),
      ibus_component_get_author(described), ibus_component_get_homepage(described), exec.c_str(),
      ibus_component_get_textdomain(described));
  GList* engines = ibus_component_get_engines(described);
  for (GList* l = engines; l; l = l->next) {
    auto* d = IBUS_ENGINE_DESC(l->data);
    ibus_component_add_engine(
        c, ibus_engine_desc_new_varargs(
               "name", ibus_engine_desc_get_name(d), "longname", ibus_engine_desc_get_longname(d), "description",
               ibus_engine_desc_get_description(d), "language", ibus_engine_desc_get_language(d), "license",
               ibus_engine_desc_get_license(d), "author", ibus_engine_desc_get_author(d), "icon", icon.c_str(),
               "layout", ibus_engine_desc_get_layout(d), "rank", ibus_engine_desc_get_rank(d), "symbol",
               ibus_engine_desc_get_symbol(d), nullptr));
  }
  g_list_free(engines);
  const std::string component_name = ibus_component_get_name(described);
  g_object_unref(described);
  if (!ibus_bus_register_component(bus, c)) return mivona::Error("the IBus daemon refused the component");
  // Where the description is also installed in the daemon's own folder, the daemon starts this
  // program itself when the engine is chosen and waits for the component's name to be taken.
  if (ibus_bus_request_name(bus, component_name.c_str(), 0) == 0)
    return mivona::err("couldn't take the bus name {}", component_name);
  // The daemon's engine lists hold only the engines of installed components; a registered
  // one is found by the bus name its engine holds.
  const std::string name = std::string("org.freedesktop.IBus.") + kEngineName;
  if (ibus_bus_request_name(bus, name.c_str(), 0) == 0) return mivona::err("couldn't take the bus name {}", name);
  return mivona::ok();
}

}  // namespace mivona_ime::ibus
