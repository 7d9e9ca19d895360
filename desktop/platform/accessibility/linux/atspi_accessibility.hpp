// Accessibility through AT-SPI 2, spoken directly over a private D-Bus connection to the
// accessibility bus.
//
// Why not libatspi: inside a GTK process, GTK's own accessibility bridge (which serves this
// program's windows to screen readers) shares libatspi's one bus connection and dispatches it
// from the GTK main loop. A libatspi client on another thread would race the bridge inside
// libatspi's caches, and moving the connection to that thread would run the bridge's GTK calls
// off the main thread. A connection of our own has neither problem, and every D-Bus call takes
// its own time limit.
//
// All requests run on one thread of this back end, in the order they arrive; each carries the
// caller's time limit. That thread also runs the focus tracker: AT-SPI has no query for "the
// focused element" across applications, so the tracker listens to focus and window-activation
// events (it registers for them with the registry, since applications only send events someone
// listens to) and remembers the last focused element and active window, and tells the focus
// receiver of each such event. When the tracker has nothing usable (no event since start-up, or
// the element lost the focus meanwhile), a bounded search of the active window's tree finds the
// focused element. While the bus can't be reached, the thread tries again on its own, less and
// less often, and tells the receiver once it is back.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/accessibility/accessibility.hpp"
#include "platform/display/screen_space.hpp"

namespace platform::accessibility::atspi {

class AtspiAccessibility : public Accessibility {
 public:
  explicit AtspiAccessibility(std::function<ScreenSpace()> space);
  ~AtspiAccessibility() override;

  std::optional<ElementRef> focused_element(Timeout t) override;
  std::optional<ElementRef> active_window(Timeout t) override;
  void on_focus_change(std::function<void()> moved) override;
  std::optional<ElementRef> application_of(const ElementRef& e, Timeout t) override;
  std::optional<ElementRef> application_by_pid(int32_t pid, Timeout t) override;
  std::optional<int32_t> process_id(const ElementRef& e, Timeout t) override;
  std::optional<Role> role(const ElementRef& e, Timeout t) override;
  std::optional<std::string> name(const ElementRef& e, Timeout t) override;
  std::optional<std::string> description(const ElementRef& e, Timeout t) override;
  std::optional<std::string> identifier(const ElementRef& e, Timeout t) override;
  std::optional<std::string> help_text(const ElementRef& e, Timeout t) override;
  std::optional<std::map<std::string, std::string>> attributes(const ElementRef& e, Timeout t) override;
  std::optional<ElementStates> states(const ElementRef& e, Timeout t) override;
  std::optional<ElementRef> parent(const ElementRef& e, Timeout t) override;
  std::optional<std::vector<ElementRef>> children(const ElementRef& e, Timeout t) override;
  std::optional<Rect> extents(const ElementRef& e, Timeout t) override;
  std::optional<double> value(const ElementRef& e, Timeout t) override;
  std::optional<std::string> text(const ElementRef& e, Timeout t) override;
  std::optional<int64_t> character_count(const ElementRef& e, Timeout t) override;
  std::optional<TextRange> selection(const ElementRef& e, Timeout t) override;
  std::optional<Rect> range_extents(const ElementRef& e, TextRange r, Timeout t) override;
  bool set_text(const ElementRef& e, const std::string& text, Timeout t) override;
  bool set_caret(const ElementRef& e, int64_t offset, Timeout t) override;
  bool focus(const ElementRef& e, Timeout t) override;
  bool press(const ElementRef& e, Timeout t) override;

  class Worker;  // lives on the accessibility thread

 private:
  template <class R>
  R run(std::function<R(Worker&)> request, R fallback);

  std::unique_ptr<Worker> worker_;
  std::thread thread_;
};

}  // namespace platform::accessibility::atspi
