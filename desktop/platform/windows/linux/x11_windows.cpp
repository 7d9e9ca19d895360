/*
 * Reads the on-screen windows over one X connection, front first. front_to_back() takes the window
 * manager's stacking list from the root window, or the root's children when there is none. It then
 * asks each window for its attributes, process, type, state, position and title, skipping those
 * that vanished or can't be seen. Missing properties are normal and leave a default or an absent
 * value.
 */
#include "platform/windows/linux/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <algorithm>

#include "base/log.hpp"

namespace platform::windows::x11 {
namespace {

using XWindow = ::Window;  // platform::Window is the framework's window

// Property names as the server's numbers. False asks the server to create a name it doesn't know
// yet, so a lookup works even with no window manager.
struct Atoms {
  Atom stacking, pid, type, type_normal, type_dialog, state, hidden, frame, name, utf8;
  explicit Atoms(Display* d) {
    stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
    pid = XInternAtom(d, "_NET_WM_PID", False);
    type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    type_normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    type_dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    state = XInternAtom(d, "_NET_WM_STATE", False);
    hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    frame = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    name = XInternAtom(d, "_NET_WM_NAME", False);
    utf8 = XInternAtom(d, "UTF8_STRING", False);
  }
};

// A 32-bit property as numbers (Xlib hands format-32 items over as longs); nothing when the
// window or the property is missing.
std::optional<std::vector<unsigned long>> longs(Display* d, XWindow w, Atom property) {
  Atom actual_type;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, AnyPropertyType, &actual_type, &format, &count,
                         &after, &data) != Success)
    return std::nullopt;
  std::optional<std::vector<unsigned long>> out;
  // A missing property has format 0 and gives nullopt; one that exists with no items gives an
  // empty vector, so callers test for both.
  if (data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.emplace(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

// Reads at most 4096 units of four bytes, 16384 bytes; longer text is cut. A property of another
// type than asked for gives an empty string.
std::string text_property(Display* d, XWindow w, Atom property, Atom type) {
  Atom actual_type;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual_type, &format, &count, &after, &data) ==
          Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

}  // namespace

X11Windows::X11Windows(std::function<ScreenSpace()> space) : space_(std::move(space)) {}

mivona::Result<std::vector<WindowInfo>> X11Windows::front_to_back() {
  // Held to the end: calls on one object take turns, which also guards told_no_manager_.
  std::lock_guard lock(conn_.lock());
  auto opened = conn_.display();
  if (!opened) return std::move(opened).error().context("reading the window list");
  Display* d = *opened;
  Atoms atoms(d);
  XWindow root = DefaultRootWindow(d);
  ScreenSpace space = space_ ? space_() : ScreenSpace{};

  std::vector<XWindow> order;  // front first
  bool managed = false;
  if (auto stacking = longs(d, root, atoms.stacking); stacking && !stacking->empty()) {
    managed = true;
    // The property lists windows bottom to top, so it is read backwards: A B C means C is in
    // front.
    order.assign(stacking->rbegin(), stacking->rend());
  } else {
    if (!told_no_manager_) {
      told_no_manager_ = true;
      mivona::log::target("platform::windows")
          ->info("no window manager: the window list is the X server's stacking order");
    }
    XWindow root_return, parent_return;
    XWindow* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root_return, &parent_return, &children, &n)) {
      conn_.sync_errors();
      return mivona::Error("couldn't read the window list from the X server");
    }
    order.assign(children, children + n);
    // XQueryTree() also returns the bottom window first.
    std::reverse(order.begin(), order.end());
    if (children) XFree(children);
  }

  std::vector<WindowInfo> out;
  for (XWindow w : order) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs)) continue;  // gone meanwhile
    // InputOnly windows draw nothing, and a window that isn't viewable is unmapped or has an
    // unmapped ancestor.
    if (attrs.c_class == InputOnly || attrs.map_state != IsViewable) continue;
    WindowInfo info;
    info.id = w;
    if (auto pid = longs(d, w, atoms.pid); pid && !pid->empty()) info.pid = static_cast<int32_t>((*pid)[0]);
    // A window that states no type counts as ordinary. Of several types only the first is looked
    // at, the one the window prefers.
    bool ordinary_type = true;
    if (auto types = longs(d, w, atoms.type); types && !types->empty())
      ordinary_type = (*types)[0] == atoms.type_normal || (*types)[0] == atoms.type_dialog;
    bool hidden = false;
    if (auto states = longs(d, w, atoms.state))
      hidden = std::find(states->begin(), states->end(), atoms.hidden) != states->end();
    // Override-redirect matters only without a manager, where menus and tooltips stand among the
    // root's children.
    info.ordinary = ordinary_type && !hidden && (managed || !attrs.override_redirect);

    int x = 0, y = 0;
    XWindow child;
    if (XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) {
      double left = 0, right = 0, top = 0, bottom = 0;
      if (auto frame = longs(d, w, atoms.frame); frame && frame->size() == 4) {
        left = static_cast<double>((*frame)[0]);
        right = static_cast<double>((*frame)[1]);
        top = static_cast<double>((*frame)[2]);
        bottom = static_cast<double>((*frame)[3]);
      }
      // The client area grows by its frame: 800x600 at (102, 130) with a frame of 2 left, 2 right,
      // 30 top and 2 bottom gives 804x632 at (100, 100), before conversion to logical points.
      info.bounds = space.to_logical(x - left, y - top, attrs.width + left + right, attrs.height + top + bottom);
    }
    info.title = text_property(d, w, atoms.name, atoms.utf8);
    // Older programs set only WM_NAME, which XFetchName() reads.
    if (info.title.empty()) {
      char* name = nullptr;
      if (XFetchName(d, w, &name) && name) info.title = name;
      if (name) XFree(name);
    }
    out.push_back(std::move(info));
  }
  conn_.sync_errors();  // windows that vanished mid-way leave errors behind; they are expected
  return out;
}

}  // namespace platform::windows::x11
