#include "platform/accessibility/linux/atspi_accessibility.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <climits>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "base/log.hpp"

namespace platform::accessibility::atspi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";

// Bounds of the search for the focused element when the tracker has nothing.
constexpr int kSearchNodes = 500;
constexpr int kSearchDepth = 40;
constexpr size_t kMaxChildren = 2000;
constexpr auto kSearchPause = 1s;  // after a search found nothing
constexpr auto kReconnectPause = 3s;
// While the bus can't be reached, the back end tries again on its own (requests try too), at
// first after kReconnectPause, then less and less often.
constexpr auto kLongestRetry = 60s;

auto logger() { return mivona::log::target("platform::accessibility"); }

// An owned GVariant reference.
class Var {
 public:
  Var() = default;
  explicit Var(GVariant* v) : v_(v) {}
  Var(Var&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Var& operator=(Var&& o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  Var(const Var&) = delete;
  ~Var() {
    if (v_) g_variant_unref(v_);
  }
  explicit operator bool() const { return v_ != nullptr; }
  GVariant* get() const { return v_; }
  Var child(size_t i) const { return Var(g_variant_get_child_value(v_, i)); }

 private:
  GVariant* v_ = nullptr;
};

bool has_state(const std::vector<uint32_t>& bits, AtspiStateType s) {
  size_t word = static_cast<size_t>(s) / 32;
  return word < bits.size() && (bits[word] >> (static_cast<unsigned>(s) % 32)) & 1u;
}

Role map_role(uint32_t role, bool multi_line) {
  switch (static_cast<AtspiRole>(role)) {
    case ATSPI_ROLE_APPLICATION: return Role::application;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW: return Role::window;
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
    case ATSPI_ROLE_FONT_CHOOSER: return Role::dialog;
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT: return multi_line ? Role::text_area : Role::text_field;
    case ATSPI_ROLE_TERMINAL: return Role::text_area;
    case ATSPI_ROLE_PASSWORD_TEXT: return Role::password_text;
    case ATSPI_ROLE_COMBO_BOX: return Role::combo_box;
    case ATSPI_ROLE_SPIN_BUTTON: return Role::spin_button;
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return Role::button;
    case ATSPI_ROLE_TOGGLE_BUTTON: return Role::toggle_button;
    case ATSPI_ROLE_CHECK_BOX: return Role::check_box;
    case ATSPI_ROLE_RADIO_BUTTON: return Role::radio_button;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION: return Role::label;
    case ATSPI_ROLE_LINK: return Role::link;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return Role::image;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return Role::list;
    case ATSPI_ROLE_LIST_ITEM: return Role::list_item;
    case ATSPI_ROLE_TABLE: return Role::table;
    case ATSPI_ROLE_TABLE_ROW: return Role::table_row;
    case ATSPI_ROLE_TABLE_CELL: return Role::table_cell;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return Role::tree;
    case ATSPI_ROLE_TREE_ITEM: return Role::tree_item;
    case ATSPI_ROLE_MENU_BAR: return Role::menu_bar;
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU: return Role::menu;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return Role::menu_item;
    case ATSPI_ROLE_TOOL_BAR: return Role::tool_bar;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_VIEWPORT: return Role::panel;
    case ATSPI_ROLE_SCROLL_PANE: return Role::scroll_pane;
    case ATSPI_ROLE_DOCUMENT_WEB: return Role::web_document;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_EMAIL: return Role::document;
    case ATSPI_ROLE_HEADING: return Role::heading;
    case ATSPI_ROLE_PARAGRAPH: return Role::paragraph;
    case ATSPI_ROLE_SLIDER: return Role::slider;
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR: return Role::progress_bar;
    case ATSPI_ROLE_PAGE_TAB_LIST: return Role::tab_list;
    case ATSPI_ROLE_PAGE_TAB: return Role::tab;
    case ATSPI_ROLE_STATUS_BAR: return Role::status_bar;
    case ATSPI_ROLE_TOOL_TIP: return Role::tool_tip;
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_NOTIFICATION: return Role::alert;
    case ATSPI_ROLE_SEPARATOR: return Role::separator;
    default: return Role::unknown;
  }
}

int timeout_ms(Timeout t) { return static_cast<int>(std::clamp<int64_t>(t.count(), 1, INT_MAX)); }

}  // namespace

class AtspiAccessibility::Worker {
 public:
  explicit Worker(std::function<ScreenSpace()> space) : space_(std::move(space)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
  }
  ~Worker() {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);  // drops requests that never ran; their callers get nothing
  }

  GMainContext* context() const { return context_; }

  void run() {
    g_main_context_push_thread_default(context_);
    if (!connect()) retry_later();
    g_main_loop_run(loop_);
    disconnect();
    g_main_context_pop_thread_default(context_);
  }
  void quit() { g_main_loop_quit(loop_); }

  void on_focus_change(std::function<void()> moved) {
    std::lock_guard lock(moved_mutex_);
    moved_ = std::move(moved);
  }

  // --- the focus tracker -------------------------------------------------------------------

  std::optional<ElementRef> focused_element(Timeout t) {
    if (!connect()) return std::nullopt;
    if (focused_) {
      auto bits = state_bits(*focused_, t);
      if (bits && has_state(*bits, ATSPI_STATE_FOCUSED)) return focused_;
      if (!bits && !gone_) return std::nullopt;  // the application is slow: nothing this time
      focused_.reset();
    }
    if (Clock::now() - last_miss_ < kSearchPause) return std::nullopt;
    auto window = active_window(t);
    std::optional<ElementRef> found;
    if (window) found = find_in(*window, ATSPI_STATE_FOCUSED, t);
    if (found) focused_ = found;
    else last_miss_ = Clock::now();
    return found;
  }

  std::optional<ElementRef> active_window(Timeout t) {
    if (!connect()) return std::nullopt;
    if (active_) {
      auto bits = state_bits(*active_, t);
      if (bits && has_state(*bits, ATSPI_STATE_ACTIVE)) return active_;
      if (!bits && !gone_) return std::nullopt;
      active_.reset();
    }
    auto apps = children(ElementRef{kRegistry, kRootPath}, t);
    if (!apps) return std::nullopt;
    for (const ElementRef& app : *apps) {
      auto windows = children(app, t);
      if (!windows) continue;
      for (const ElementRef& w : *windows) {
        auto bits = state_bits(w, t);
        if (bits && has_state(*bits, ATSPI_STATE_ACTIVE)) {
          active_ = w;
          return active_;
        }
      }
    }
    return std::nullopt;
  }

  // --- reads ------------------------------------------------------------------------------

  std::optional<int32_t> process_id(const ElementRef& e, Timeout t) {
    if (e.empty()) return std::nullopt;
    if (auto it = pids_.find(e.app); it != pids_.end()) return it->second;
    Var r = call(ElementRef{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", e.app.c_str()), "(u)", t);
    if (!r) return std::nullopt;
    auto pid = application_of(static_cast<int32_t>(g_variant_get_uint32(r.child(0).get())));
    if (e.app.front() == ':') pids_[e.app] = pid;  // unique names are never reused
    return pid;
  }

  // The program's own pages run in WebKit's processes, children of ours (or further down,
  // through a sandbox): their elements belong to the program's own windows. Other programs
  // this one started (helpers, or a test's fixtures) stay applications of their own.
  int32_t application_of(int32_t pid) const {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().native();
    if (ec || !exe.starts_with("WebKit")) return pid;
    int32_t p = pid;
    for (int depth = 0; depth < 8 && p > 1; ++depth) {
      if (p == own_pid_) return own_pid_;
      p = parent_of(p);
    }
    return pid;
  }
  // From /proc/<pid>/stat: "pid (name) state ppid ..."; the name may hold spaces and ')'.
  static int32_t parent_of(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream rest(line.substr(name_end + 1));
    std::string state;
    int32_t ppid = 0;
    rest >> state >> ppid;
    return rest ? ppid : 0;
  }

  std::optional<uint32_t> raw_role(const ElementRef& e, Timeout t) {
    Var r = call(e, kAccessible, "GetRole", nullptr, "(u)", t);
    if (!r) return std::nullopt;
    return g_variant_get_uint32(r.child(0).get());
  }

  std::optional<Role> role(const ElementRef& e, Timeout t) {
    auto raw = raw_role(e, t);
    if (!raw) return std::nullopt;
    bool multi_line = false;
    if (*raw == ATSPI_ROLE_TEXT || *raw == ATSPI_ROLE_ENTRY) {
      auto bits = state_bits(e, t);
      multi_line = bits && has_state(*bits, ATSPI_STATE_MULTI_LINE);
    }
    return map_role(*raw, multi_line);
  }

  std::optional<std::vector<uint32_t>> state_bits(const ElementRef& e, Timeout t) {
    Var r = call(e, kAccessible, "GetState", nullptr, "(au)", t);
    if (!r) return std::nullopt;
    Var array = r.child(0);
    std::vector<uint32_t> bits;
    for (size_t i = 0; i < g_variant_n_children(array.get()); ++i)
      bits.push_back(g_variant_get_uint32(array.child(i).get()));
    return bits;
  }

  std::optional<ElementStates> states(const ElementRef& e, Timeout t) {
    auto bits = state_bits(e, t);
    if (!bits) return std::nullopt;
    ElementStates s;
    s.active = has_state(*bits, ATSPI_STATE_ACTIVE);
    s.focused = has_state(*bits, ATSPI_STATE_FOCUSED);
    s.focusable = has_state(*bits, ATSPI_STATE_FOCUSABLE);
    s.editable = has_state(*bits, ATSPI_STATE_EDITABLE);
    s.multi_line = has_state(*bits, ATSPI_STATE_MULTI_LINE);
    s.enabled = has_state(*bits, ATSPI_STATE_ENABLED) || has_state(*bits, ATSPI_STATE_SENSITIVE);
    s.showing = has_state(*bits, ATSPI_STATE_SHOWING);
    s.visible = has_state(*bits, ATSPI_STATE_VISIBLE);
    s.selected = has_state(*bits, ATSPI_STATE_SELECTED);
    s.checked = has_state(*bits, ATSPI_STATE_CHECKED);
    return s;
  }

  Var property(const ElementRef& e, const char* iface, const char* name, Timeout t) {
    Var r = call(e, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)", t);
    if (!r) return Var();
    return Var(g_variant_get_variant(r.child(0).get()));
  }

  std::optional<std::string> string_property(const ElementRef& e, const char* iface, const char* name,
                                             Timeout t) {
    Var v = property(e, iface, name, t);
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(v.get(), nullptr));
  }

  // The help text of bridges that have one ("HelpText", newer AT-SPI); older bridges put the
  // tooltip into the description.
  std::optional<std::string> help_text(const ElementRef& e, Timeout t) {
    if (auto help = string_property(e, kAccessible, "HelpText", t); help && !help->empty()) return help;
    if (gone_) return std::nullopt;
    return string_property(e, kAccessible, "Description", t);
  }

  std::optional<std::map<std::string, std::string>> attributes(const ElementRef& e, Timeout t) {
    Var r = call(e, kAccessible, "GetAttributes", nullptr, "(a{ss})", t);
    if (!r) return std::nullopt;
    std::map<std::string, std::string> out;
    GVariantIter* iter = nullptr;
    g_variant_get(r.get(), "(a{ss})", &iter);
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    while (g_variant_iter_loop(iter, "{&s&s}", &key, &value)) out[key] = value;
    g_variant_iter_free(iter);
    return out;
  }

  std::optional<int32_t> int_property(const ElementRef& e, const char* iface, const char* name, Timeout t) {
    Var v = property(e, iface, name, t);
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(v.get());
  }

  static std::optional<ElementRef> reference(GVariant* so) {
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(so, "(&s&o)", &name, &path);
    if (!name || !path || !*name || std::string_view(path) == kNullPath) return std::nullopt;
    return ElementRef{name, path};
  }

  std::optional<ElementRef> parent(const ElementRef& e, Timeout t) {
    Var v = property(e, kAccessible, "Parent", t);
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(so)"))) return std::nullopt;
    return reference(v.get());
  }

  std::optional<std::vector<ElementRef>> children(const ElementRef& e, Timeout t) {
    std::vector<ElementRef> out;
    Var r = call(e, kAccessible, "GetChildren", nullptr, "(a(so))", t);
    if (r) {
      Var array = r.child(0);
      size_t n = std::min(g_variant_n_children(array.get()), kMaxChildren);
      for (size_t i = 0; i < n; ++i)
        if (auto ref = reference(array.child(i).get())) out.push_back(*ref);
      return out;
    }
    if (!unknown_method_) return std::nullopt;
    // Toolkits without GetChildren answer one child at a time.
    auto count = int_property(e, kAccessible, "ChildCount", t);
    if (!count) return std::nullopt;
    for (int32_t i = 0; i < *count && out.size() < kMaxChildren; ++i) {
      Var c = call(e, kAccessible, "GetChildAtIndex", g_variant_new("(i)", i), "((so))", t);
      if (!c) return std::nullopt;
      if (auto ref = reference(c.child(0).get())) out.push_back(*ref);
    }
    return out;
  }

  std::optional<Rect> rect(GVariant* iiii) {
    gint32 x, y, w, h;
    g_variant_get(iiii, "(iiii)", &x, &y, &w, &h);
    if (w < 0 || h < 0 || x == INT_MIN || y == INT_MIN) return std::nullopt;
    ScreenSpace space = space_ ? space_() : ScreenSpace{};
    return space.to_logical(x, y, w, h);
  }

  std::optional<Rect> extents(const ElementRef& e, Timeout t) {
    Var r = call(e, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", ATSPI_COORD_TYPE_SCREEN),
                 "((iiii))", t);
    if (!r) return std::nullopt;
    return rect(r.child(0).get());
  }

  // Whether the element implements an interface. Property reads need this check first: a
  // toolkit bridge asked for a property of an interface the object lacks may fail an
  // assertion in the other application instead of answering with an error.
  bool implements(const ElementRef& e, std::string_view iface, Timeout t) {
    Var r = call(e, kAccessible, "GetInterfaces", nullptr, "(as)", t);
    if (!r) return false;
    Var list = r.child(0);
    for (size_t i = 0; i < g_variant_n_children(list.get()); ++i) {
      Var name = list.child(i);
      if (iface == g_variant_get_string(name.get(), nullptr)) return true;
    }
    return false;
  }

  std::optional<double> value(const ElementRef& e, Timeout t) {
    if (!implements(e, "org.a11y.atspi.Value", t)) return std::nullopt;
    Var v = property(e, "org.a11y.atspi.Value", "CurrentValue", t);
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
    return g_variant_get_double(v.get());
  }

  bool is_password(const ElementRef& e, Timeout t) {
    auto raw = raw_role(e, t);
    return !raw || *raw == ATSPI_ROLE_PASSWORD_TEXT;  // unknown counts as refused
  }

  std::optional<std::string> text(const ElementRef& e, Timeout t) {
    if (is_password(e, t)) return std::nullopt;
    auto pid = process_id(e, t);
    if (!pid || *pid == own_pid_) return std::nullopt;
    Var r = call(e, kText, "GetText", g_variant_new("(ii)", 0, -1), "(s)", t);
    if (!r) return std::nullopt;
    return std::string(g_variant_get_string(r.child(0).get(), nullptr));
  }

  std::optional<int64_t> character_count(const ElementRef& e, Timeout t) {
    if (is_password(e, t) || !implements(e, kText, t)) return std::nullopt;
    return int_property(e, kText, "CharacterCount", t);
  }

  std::optional<TextRange> selection(const ElementRef& e, Timeout t) {
    if (is_password(e, t)) return std::nullopt;
    Var n = call(e, kText, "GetNSelections", nullptr, "(i)", t);
    if (!n) return std::nullopt;  // no text here (or no answer); the caret property would be unsafe
    if (g_variant_get_int32(n.child(0).get()) > 0) {
      Var s = call(e, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", t);
      if (s) {
        gint32 start, end;
        g_variant_get(s.get(), "(ii)", &start, &end);
        if (start >= 0 && end >= 0) return TextRange{std::min(start, end), std::max(start, end)};
      }
    }
    auto caret = int_property(e, kText, "CaretOffset", t);
    if (!caret || *caret < 0) return std::nullopt;
    return TextRange{*caret, *caret};
  }

  std::optional<Rect> range_extents(const ElementRef& e, TextRange r, Timeout t) {
    // An empty range (a bare caret) has no bounds here; ATK refuses it with an assertion.
    if (r.start < 0 || r.end <= r.start || r.end > INT_MAX) return std::nullopt;
    auto start = static_cast<gint32>(r.start), end = static_cast<gint32>(r.end);
    Var reply = r.end - r.start == 1
                    ? call(e, kText, "GetCharacterExtents", g_variant_new("(iu)", start, ATSPI_COORD_TYPE_SCREEN),
                           "(iiii)", t)
                    : call(e, kText, "GetRangeExtents", g_variant_new("(iiu)", start, end, ATSPI_COORD_TYPE_SCREEN),
                           "(iiii)", t);
    if (!reply) return std::nullopt;
    return rect(reply.get());
  }

  bool boolean_call(const ElementRef& e, const char* iface, const char* method, GVariant* params, Timeout t) {
    Var r = call(e, iface, method, params, "(b)", t);
    return r && g_variant_get_boolean(r.child(0).get());
  }

  bool press(const ElementRef& e, Timeout t) {
    Var r = call(e, "org.a11y.atspi.Action", "GetActions", nullptr, "(a(sss))", t);
    if (!r) return false;
    Var actions = r.child(0);
    size_t n = g_variant_n_children(actions.get());
    if (n == 0) return false;
    gint32 chosen = 0;
    for (size_t i = 0; i < n; ++i) {
      const gchar* name = nullptr;
      g_variant_get_child(actions.get(), i, "(&s&s&s)", &name, nullptr, nullptr);
      std::string lower(name ? name : "");
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "click" || lower == "press" || lower == "activate") {
        chosen = static_cast<gint32>(i);
        break;
      }
    }
    return boolean_call(e, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", chosen), t);
  }

  std::optional<ElementRef> application_by_pid(int32_t pid, Timeout t) {
    auto apps = children(ElementRef{kRegistry, kRootPath}, t);
    if (!apps) return std::nullopt;
    for (const ElementRef& app : *apps)
      if (auto p = process_id(app, t); p && *p == pid) return app;
    return std::nullopt;
  }

  bool connect() {
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return true;
    disconnect();
    auto now = Clock::now();
    if (attempted_ && now - last_attempt_ < kReconnectPause) return false;
    attempted_ = true;
    last_attempt_ = now;

    std::string address;
    if (const char* env = g_getenv("AT_SPI_BUS_ADDRESS"); env && *env) {
      address = env;
    } else {
      GError* error = nullptr;
      GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!session) return failed("no session bus", error);
      GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      g_object_unref(session);
      if (!r) return failed("the accessibility bus didn't answer", error);
      Var reply(r);
      address = g_variant_get_string(reply.child(0).get(), nullptr);
    }
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) return failed("couldn't connect to the accessibility bus", error);
    g_signal_connect(bus_, "closed", G_CALLBACK(on_closed), this);

    struct Subscription {
      const char* iface;
      const char* member;
      const char* arg0;
    };
    // An application that ends takes its focused element and active window with it: the bus
    // tells when its connection name goes.
    for (auto [iface, member, arg0] : {Subscription{"org.a11y.atspi.Event.Object", "StateChanged", "focused"},
                                       Subscription{"org.a11y.atspi.Event.Window", "Activate", nullptr},
                                       Subscription{"org.a11y.atspi.Event.Window", "Deactivate", nullptr},
                                       Subscription{"org.a11y.atspi.Event.Focus", "Focus", nullptr},
                                       Subscription{"org.freedesktop.DBus", "NameOwnerChanged", nullptr}}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, nullptr, iface, member, nullptr, arg0,
                                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
                                                                  nullptr));
    }
    static const gchar* const kNoProperties[] = {nullptr};
    for (const char* event : {"object:state-changed:focused", "window:activate", "window:deactivate", "focus:"}) {
      g_dbus_connection_call(bus_, kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                             "RegisterEvent", g_variant_new("(s^ass)", event, kNoProperties, ""), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    told_failure_ = false;
    retry_after_ = kReconnectPause;
    logger()->debug("connected to the accessibility bus");
    tell();  // what was known before is gone: the receiver looks again
    return true;
  }

  void disconnect() {
    if (!bus_) return;
    g_signal_handlers_disconnect_by_data(bus_, this);
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    subscriptions_.clear();
    g_object_unref(bus_);
    bus_ = nullptr;
    focused_.reset();
    active_.reset();
    pids_.clear();
  }

 private:
  bool failed(const char* what, GError* error) {
    if (!told_failure_) {
      logger()->warn("accessibility is unavailable: {}: {}", what, error ? error->message : "unknown error");
      told_failure_ = true;
    }
    if (error) g_error_free(error);
    return false;
  }

  // One method call under the caller's time limit. Records whether a failure means the
  // element or its application is gone, and whether the method doesn't exist.
  Var call(const ElementRef& e, const char* iface, const char* method, GVariant* params, const char* reply,
           Timeout t) {
    gone_ = false;
    unknown_method_ = false;
    if (params) g_variant_ref_sink(params);
    Var owned_params(params);
    if (e.empty() || !connect()) return Var();
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, e.app.c_str(), e.path.c_str(), iface, method, params,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(t), nullptr, &error);
    if (!r) {
      if (error && error->domain == G_DBUS_ERROR) {
        gone_ = error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                error->code == G_DBUS_ERROR_UNKNOWN_OBJECT;
        unknown_method_ = error->code == G_DBUS_ERROR_UNKNOWN_METHOD;
      }
      if (error) g_error_free(error);
      return Var();
    }
    return Var(r);
  }

  // Depth-first search of a window's tree for an element with the state, bounded in nodes and
  // depth; lists that manage their own descendants (big tables) are not entered.
  std::optional<ElementRef> find_in(const ElementRef& top, AtspiStateType wanted, Timeout t) {
    std::vector<std::pair<ElementRef, int>> stack{{top, 0}};
    int visited = 0;
    while (!stack.empty() && visited < kSearchNodes) {
      auto [e, depth] = stack.back();
      stack.pop_back();
      ++visited;
      auto bits = state_bits(e, t);
      if (!bits) continue;
      if (has_state(*bits, wanted)) return e;
      if (depth >= kSearchDepth || has_state(*bits, ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
      if (!has_state(*bits, ATSPI_STATE_SHOWING) && depth > 0) continue;
      auto kids = children(e, t);
      if (!kids) continue;
      for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.emplace_back(*it, depth + 1);
    }
    return std::nullopt;
  }

  void tell() {
    std::function<void()> moved;
    {
      std::lock_guard lock(moved_mutex_);
      moved = moved_;
    }
    if (moved) moved();
  }

  // Tries to reach the bus again after a pause that grows with each failure.
  void retry_later() {
    if (retrying_) return;
    retrying_ = true;
    GSource* source = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(retry_after_).count()));
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
          auto* w = static_cast<Worker*>(self);
          w->retrying_ = false;
          w->attempted_ = false;  // this attempt is due whatever the requests tried
          if (!w->connect()) {
            w->retry_after_ = std::min<std::chrono::seconds>(w->retry_after_ * 2, kLongestRetry);
            w->retry_later();
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // The accessibility bus went away (it restarts with the session's accessibility).
  // The connection is let go after the signal, from the loop.
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    logger()->debug("the accessibility bus connection closed");
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
          auto* w = static_cast<Worker*>(self);
          if (!w->bus_ || !g_dbus_connection_is_closed(w->bus_)) return G_SOURCE_REMOVE;  // a request reconnected
          w->disconnect();
          w->tell();
          w->retry_later();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
    g_source_attach(source, static_cast<Worker*>(self)->context_);
    g_source_unref(source);
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* member, GVariant* params, gpointer self) {
    auto* w = static_cast<Worker*>(self);
    if (!sender || !path) return;
    ElementRef source{sender, path};
    std::string_view i(iface), m(member);
    if (i == "org.freedesktop.DBus" && m == "NameOwnerChanged") {
      const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
      g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
      if (*new_owner) return;
      w->pids_.erase(name);
      const bool held_focus = (w->focused_ && w->focused_->app == name) || (w->active_ && w->active_->app == name);
      if (!held_focus) return;
      if (w->focused_ && w->focused_->app == name) w->focused_.reset();
      if (w->active_ && w->active_->app == name) w->active_.reset();
      w->tell();
      return;
    }
    if (i == "org.a11y.atspi.Event.Object" && m == "StateChanged") {
      if (g_variant_n_children(params) < 2) return;
      Var detail = Var(g_variant_get_child_value(params, 0));
      Var gained = Var(g_variant_get_child_value(params, 1));
      if (!g_variant_is_of_type(detail.get(), G_VARIANT_TYPE_STRING) ||
          !g_variant_is_of_type(gained.get(), G_VARIANT_TYPE_INT32))
        return;
      if (std::string_view(g_variant_get_string(detail.get(), nullptr)) != "focused") return;
      if (g_variant_get_int32(gained.get()) == 1) {
        w->focused_ = source;
      } else if (w->focused_ == source) {
        w->focused_.reset();
      }
    } else if (i == "org.a11y.atspi.Event.Focus") {
      w->focused_ = source;
    } else if (i == "org.a11y.atspi.Event.Window" && m == "Activate") {
      w->active_ = source;
    } else if (i == "org.a11y.atspi.Event.Window" && m == "Deactivate") {
      if (w->active_ == source) w->active_.reset();
    } else {
      return;
    }
    w->tell();
  }

  std::function<ScreenSpace()> space_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  bool attempted_ = false;
  bool retrying_ = false;
  std::chrono::seconds retry_after_ = kReconnectPause;
  std::mutex moved_mutex_;
  std::function<void()> moved_;
  bool told_failure_ = false;
  Clock::time_point last_attempt_{};
  Clock::time_point last_miss_{};
  std::optional<ElementRef> focused_, active_;
  std::map<std::string, int32_t> pids_;
  const int32_t own_pid_ = static_cast<int32_t>(getpid());
  bool gone_ = false;
  bool unknown_method_ = false;
};

AtspiAccessibility::AtspiAccessibility(std::function<ScreenSpace()> space)
    : worker_(std::make_unique<Worker>(std::move(space))) {
  thread_ = std::thread([w = worker_.get()] { w->run(); });
}

AtspiAccessibility::~AtspiAccessibility() {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer w) -> gboolean {
        static_cast<Worker*>(w)->quit();
        return G_SOURCE_REMOVE;
      },
      worker_.get(), nullptr);
  g_source_attach(source, worker_->context());
  g_source_unref(source);
  thread_.join();
  worker_.reset();
}

template <class R>
R AtspiAccessibility::run(std::function<R(Worker&)> request, R fallback) {
  struct Task {
    Worker* worker;
    std::function<void(Worker&)> body;
    std::function<void()> dropped;
    bool ran = false;
  };
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto* task = new Task{worker_.get(), [promise, request](Worker& w) { promise->set_value(request(w)); },
                        [promise, fallback] { promise->set_value(fallback); }};
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Task*>(p);
        t->ran = true;
        t->body(*t->worker);
        return G_SOURCE_REMOVE;
      },
      task,
      [](gpointer p) {
        auto* t = static_cast<Task*>(p);
        if (!t->ran) t->dropped();
        delete t;
      });
  g_source_attach(source, worker_->context());
  g_source_unref(source);
  return future.get();
}

using OptRef = std::optional<ElementRef>;

std::optional<ElementRef> AtspiAccessibility::focused_element(Timeout t) {
  return run<OptRef>([t](Worker& w) { return w.focused_element(t); }, std::nullopt);
}

std::optional<ElementRef> AtspiAccessibility::active_window(Timeout t) {
  return run<OptRef>([t](Worker& w) { return w.active_window(t); }, std::nullopt);
}

void AtspiAccessibility::on_focus_change(std::function<void()> moved) { worker_->on_focus_change(std::move(moved)); }

std::optional<ElementRef> AtspiAccessibility::application_of(const ElementRef& e, Timeout) {
  if (e.empty()) return std::nullopt;
  return ElementRef{e.app, kRootPath};
}

std::optional<ElementRef> AtspiAccessibility::application_by_pid(int32_t pid, Timeout t) {
  return run<OptRef>([pid, t](Worker& w) { return w.application_by_pid(pid, t); }, std::nullopt);
}

std::optional<int32_t> AtspiAccessibility::process_id(const ElementRef& e, Timeout t) {
  return run<std::optional<int32_t>>([e, t](Worker& w) { return w.process_id(e, t); }, std::nullopt);
}

std::optional<Role> AtspiAccessibility::role(const ElementRef& e, Timeout t) {
  return run<std::optional<Role>>([e, t](Worker& w) { return w.role(e, t); }, std::nullopt);
}

std::optional<std::string> AtspiAccessibility::name(const ElementRef& e, Timeout t) {
  return run<std::optional<std::string>>([e, t](Worker& w) { return w.string_property(e, kAccessible, "Name", t); },
                                         std::nullopt);
}

std::optional<std::string> AtspiAccessibility::description(const ElementRef& e, Timeout t) {
  return run<std::optional<std::string>>(
      [e, t](Worker& w) { return w.string_property(e, kAccessible, "Description", t); }, std::nullopt);
}

std::optional<std::string> AtspiAccessibility::identifier(const ElementRef& e, Timeout t) {
  return run<std::optional<std::string>>(
      [e, t](Worker& w) { return w.string_property(e, kAccessible, "AccessibleId", t); }, std::nullopt);
}

std::optional<std::string> AtspiAccessibility::help_text(const ElementRef& e, Timeout t) {
  return run<std::optional<std::string>>([e, t](Worker& w) { return w.help_text(e, t); }, std::nullopt);
}

std::optional<std::map<std::string, std::string>> AtspiAccessibility::attributes(const ElementRef& e, Timeout t) {
  return run<std::optional<std::map<std::string, std::string>>>([e, t](Worker& w) { return w.attributes(e, t); },
                                                                std::nullopt);
}

std::optional<ElementStates> AtspiAccessibility::states(const ElementRef& e, Timeout t) {
  return run<std::optional<ElementStates>>([e, t](Worker& w) { return w.states(e, t); }, std::nullopt);
}

std::optional<ElementRef> AtspiAccessibility::parent(const ElementRef& e, Timeout t) {
  return run<OptRef>([e, t](Worker& w) { return w.parent(e, t); }, std::nullopt);
}

std::optional<std::vector<ElementRef>> AtspiAccessibility::children(const ElementRef& e, Timeout t) {
  return run<std::optional<std::vector<ElementRef>>>([e, t](Worker& w) { return w.children(e, t); },
                                                     std::nullopt);
}

std::optional<Rect> AtspiAccessibility::extents(const ElementRef& e, Timeout t) {
  return run<std::optional<Rect>>([e, t](Worker& w) { return w.extents(e, t); }, std::nullopt);
}

std::optional<double> AtspiAccessibility::value(const ElementRef& e, Timeout t) {
  return run<std::optional<double>>([e, t](Worker& w) { return w.value(e, t); }, std::nullopt);
}

std::optional<std::string> AtspiAccessibility::text(const ElementRef& e, Timeout t) {
  return run<std::optional<std::string>>([e, t](Worker& w) { return w.text(e, t); }, std::nullopt);
}

std::optional<int64_t> AtspiAccessibility::character_count(const ElementRef& e, Timeout t) {
  return run<std::optional<int64_t>>([e, t](Worker& w) { return w.character_count(e, t); }, std::nullopt);
}

std::optional<TextRange> AtspiAccessibility::selection(const ElementRef& e, Timeout t) {
  return run<std::optional<TextRange>>([e, t](Worker& w) { return w.selection(e, t); }, std::nullopt);
}

std::optional<Rect> AtspiAccessibility::range_extents(const ElementRef& e, TextRange r, Timeout t) {
  return run<std::optional<Rect>>([e, r, t](Worker& w) { return w.range_extents(e, r, t); }, std::nullopt);
}

bool AtspiAccessibility::set_text(const ElementRef& e, const std::string& text, Timeout t) {
  return run<bool>(
      [e, text, t](Worker& w) {
        return w.boolean_call(e, "org.a11y.atspi.EditableText", "SetTextContents",
                              g_variant_new("(s)", text.c_str()), t);
      },
      false);
}

bool AtspiAccessibility::set_caret(const ElementRef& e, int64_t offset, Timeout t) {
  if (offset < 0 || offset > INT_MAX) return false;
  return run<bool>(
      [e, offset, t](Worker& w) {
        return w.boolean_call(e, kText, "SetCaretOffset", g_variant_new("(i)", static_cast<gint32>(offset)), t);
      },
      false);
}

bool AtspiAccessibility::focus(const ElementRef& e, Timeout t) {
  return run<bool>(
      [e, t](Worker& w) { return w.boolean_call(e, "org.a11y.atspi.Component", "GrabFocus", nullptr, t); }, false);
}

bool AtspiAccessibility::press(const ElementRef& e, Timeout t) {
  return run<bool>([e, t](Worker& w) { return w.press(e, t); }, false);
}

}  // namespace platform::accessibility::atspi
