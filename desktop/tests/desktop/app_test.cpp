// The GTK application with real web views: the command bridge, events, channels, the
// engine page's timers, the per-window allow-list and the pages' security policy.
#include <gtk/gtk.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <future>

#include "base/log.hpp"
#include "tests/desktop/harness.hpp"

namespace {

using harness::Harness;
using mivona::Json;
using namespace std::chrono_literals;

// Runs the program with its five windows and checks what pages and program may do to each other.
// Most tests build a Harness and hand their body to run; inside it step runs a script in one
// window's page and returns an envelope, {"ok": value} or {"err": text}, which the ok and err
// helpers build for comparison. Effects that arrive later are awaited with wait_report or polled
// with until, and direct GTK calls go through run_on_main. The last two tests make a GtkApp
// themselves.
const std::vector<std::string> kLabels = {"main", "indicator", "engine", "debug", "meeting-prompt"};

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(const std::string& text) { return Json{{"err", text}}; }

TEST(Bridge, EveryWindowGetsJsonBytesAndTheExactErrorTexts) {
  Harness h;
  h.run([&] {
    for (const auto& w : kLabels) {
      SCOPED_TRACE(w);
      EXPECT_EQ(h.step(w, "json", "() => t.invoke('echo', {value: {a: [1, 'ü', null]}})"), ok({{"a", {1, "ü", nullptr}}}));
      EXPECT_EQ(h.step(w, "async", "() => t.invoke('echo_async', {value: 7})"), ok({{"async", 7}}));
      EXPECT_EQ(h.step(w, "bytes", "() => t.invoke('bytes')"), ok({{"bytes", {0, 1, 2, 254, 255}}}));
      EXPECT_EQ(h.step(w, "unknown", "() => t.invoke('echO', {value: 1})"), err("Command echO not found"));
      EXPECT_EQ(h.step(w, "missing", "() => t.invoke('needs_u32', {})"),
                err("invalid args `n` for command `needs_u32`: command needs_u32 missing required key n"));
      // A negative number must be refused; converted to 32 unsigned bits, -1 would become
      // 4294967295.
      EXPECT_EQ(h.step(w, "negative", "() => t.invoke('needs_u32', {n: -1})"),
                err("invalid args `n` for command `needs_u32`: invalid value: integer `-1`, expected u32"));
      EXPECT_EQ(h.step(w, "body_error", "() => t.invoke('fail')"), err("outer: inner"));
    }
  });
}

// The large body is 30 s of 16000 samples of 4 bytes, 1920000 bytes in all, which is 7500 runs of
// 0 to 255. Each run adds up to 255 * 128 = 32640, so the expected sum is 244800000.
TEST(Bridge, RawBodiesArriveIntactAndAnswerLikeJsonCalls) {
  Harness h;
  h.run([&] {
    // The bytes add up to 1 + 2 + 3 + 250 = 256, one more than a byte holds, so the sum also shows
    // that the command adds in a wider type.
    EXPECT_EQ(h.step("engine", "small", "() => t.invoke('raw', new Uint8Array([1, 2, 3, 250]).buffer)"),
              ok({{"size", 4}, {"sum", 256}}));
    // 30 s of 16 kHz float samples, every byte value present.
    EXPECT_EQ(h.step("engine", "large",
                     "() => { const b = new Uint8Array(1920000); for (let i = 0; i < b.length; i++) b[i] = i % 256;"
                     " return t.invoke('raw', b.buffer); }"),
              ok({{"size", 1920000}, {"sum", 7500 * (255 * 256 / 2)}}));
    // A typed array is sent as its bytes, not its elements: 1.0 as a little-endian float is 00 00
    // 80 3f, so four bytes with the sum 128 + 63 = 191.
    EXPECT_EQ(h.step("engine", "typed", "() => t.invoke('raw', new Float32Array([1.0]))"), ok({{"size", 4}, {"sum", 128 + 63}}));
    EXPECT_EQ(h.step("engine", "json_to_raw", "() => t.invoke('raw', {})"), err("expected raw audio"));
    EXPECT_EQ(h.step("engine", "raw_to_keyed", "() => t.invoke('needs_u32', new ArrayBuffer(4))"),
              err("invalid args `n` for command `needs_u32`: command needs_u32 expected a value for key n but the "
                  "IPC call used a bytes payload"));
    EXPECT_EQ(h.step("engine", "raw_unknown", "() => t.invoke('nope', new ArrayBuffer(1))"), err("Command nope not found"));
    EXPECT_EQ(h.step("indicator", "raw_refused", "() => t.invoke('raw', new ArrayBuffer(1))"),
              err("Command raw not allowed on window indicator"));
  });
}

// Messages past the shared reader's bounds are refused with the reader's reason before any
// copy of them is made; the program and the page go on.
TEST(Bridge, MessagesPastTheReadersBoundsAreRefusedAndThePageGoesOn) {
  // Posting straight to WebKit's message handler skips t.invoke, so the bridge receives exactly
  // the text that the case spells out.
  const std::string post = "window.webkit.messageHandlers.mivona.postMessage";
  // Gives a script expression, not the brackets themselves, so the page builds the long text:
  // deep(3) evaluates there to [[[]]].
  auto deep = [](int levels) { return "'['.repeat(" + std::to_string(levels) + ") + ']'.repeat(" + std::to_string(levels) + ")"; };
  const std::string keys = "'{' + Array.from({length: 200000}, (_, i) => '\"k' + i + '\":0').join(',') + '}'";
  const std::string too_deep = "malformed bridge message: the JSON text nests deeper than 128 levels";
  const std::string too_many = "malformed bridge message: the JSON text holds more than 100000 values";
  struct Case {
    const char* name;
    std::string message;  // a script expression giving the message's text
    // What the bridge replies, once parsed. The page's promise resolves even for a refusal, so
    // step wraps this again and a refused case arrives as {"ok": {"err": ...}}.
    Json envelope;
  };
  // The last case stays under the limit of 128: 120 arrays inside the args object inside the
  // message object make 122 levels. The key case stays flat and breaks the other limit, with
  // 200000 values against 100000.
  const Case cases[] = {
      {"invoke nested 100,000 deep", "'{\"kind\":\"invoke\",\"cmd\":\"echo\",\"args\":{\"value\":' + " + deep(100000) + " + '}}'",
       err(too_deep)},
      {"emit nested 100,000 deep", "'{\"kind\":\"emit\",\"event\":\"deep\",\"payload\":' + " + deep(100000) + " + '}'",
       err(too_deep)},
      {"invoke of 200,000 keys", "'{\"kind\":\"invoke\",\"cmd\":\"echo\",\"args\":{\"value\":' + " + keys + " + '}}'",
       err(too_many)},
      {"invoke within the bounds", "'{\"kind\":\"invoke\",\"cmd\":\"echo\",\"args\":{\"value\":' + " + deep(120) + " + '}}'",
       ok(Json::parse(std::string(120, '[') + std::string(120, ']')))},
  };
  Harness h;
  h.run([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(h.step("engine", c.name, "() => " + post + "(" + c.message + ").then(JSON.parse)"), ok(c.envelope));
    }
    EXPECT_EQ(h.step("engine", "after", "() => t.invoke('echo', {value: 1})"), ok(1));
  });
}

// Every raw call gets a stream of its own from WebKit that holds the whole body: one left
// alive after the read keeps every dictation's audio in memory.
TEST(Bridge, RawBodyStreamIsReleasedOnceRead) {
  for (size_t size : {size_t{0}, size_t{4}, size_t{1920000}}) {
    SCOPED_TRACE(size);
    platform::Bytes data(size);
    // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. As 7 shares no factor with
    // 256, each full block of 256 bytes holds every value once.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream has its own reference to the bytes, so from here on it alone keeps them alive.
    g_bytes_unref(bytes);
    gpointer alive = stream;
    // GLib sets alive to null when the stream is disposed, which lets the test see the release
    // without touching freed memory.
    g_object_add_weak_pointer(G_OBJECT(stream), &alive);

    // The read must consume the caller's reference: the test holds the only one and doesn't drop
    // it itself on success.
    EXPECT_EQ(platform::gtk::take_request_body(stream), data);
    EXPECT_EQ(alive, nullptr) << "the body's stream outlived the read";
    // The weak pointer must be removed while the stream still exists, so that goes before the
    // unref.
    if (alive) {
      g_object_remove_weak_pointer(G_OBJECT(stream), &alive);
      g_object_unref(stream);
    }
  }
  EXPECT_TRUE(platform::gtk::take_request_body(nullptr).empty());
}

TEST(Bridge, CommandOutsideTheWindowsAllowListIsRefused) {
  Harness h;
  h.run([&] {
    EXPECT_EQ(h.step("main", "allowed", "() => t.invoke('main_only')"), ok("main"));
    for (const char* w : {"indicator", "engine", "debug", "meeting-prompt"}) {
      EXPECT_EQ(h.step(w, "refused", "() => t.invoke('main_only')"),
                err(std::string("Command main_only not allowed on window ") + w));
    }
  });
}

// debug gets the targeted event and then the broadcast, the other windows the broadcast alone. A
// targeted event that leaked elsewhere would be that window's first report, with n 1 where 2 is
// expected.
TEST(Events, ReachOneWindowByLabelOrEveryWindow) {
  Harness h;
  h.run([&] {
    h.app->emit_to("debug", "ping", Json{{"n", 1}});
    h.app->emit_all("ping", Json{{"n", 2}});
    for (const auto& w : kLabels) {
      auto first = h.wait_report(w, "event:ping");
      auto second = w == "debug" ? h.wait_report(w, "event:ping") : first;
      if (w == "debug") {
        EXPECT_EQ(first, Json({{"n", 1}}));
      }
      EXPECT_EQ(second, Json({{"n", 2}})) << w;
    }
  });
}

TEST(Events, APageEmitsToEveryWindow) {
  Harness h;
  h.run([&] {
    Json partial = {{"id", "r1"}, {"speaker", "you"}, {"startMs", 1200}, {"text", "hello"}};
    EXPECT_EQ(h.step("engine", "emit", "() => t.emit('recording-partial', " + partial.dump() + ")"), ok(nullptr));
    for (const auto& w : kLabels) EXPECT_EQ(h.wait_report(w, "event:recording-partial"), partial) << w;
  });
}

// The page collects frames in got and reports the whole list when the end message arrives, so one
// comparison checks content and order together.
TEST(Channel, JsonAndBinaryFramesArriveInSendOrder) {
  Harness h;
  h.run([&] {
    h.eval("engine",
           "window.got = []; window.ch = new t.Channel((m) => {"
           " if (m instanceof ArrayBuffer) got.push(Array.from(new Uint8Array(m)));"
           " else if (m.type === 'end') t.report('channel', got); else got.push(m); });"
           "step('attach', () => t.invoke('attach', {channel: ch}))");
    // The program's side of the channel is fetched only after the page's attach call has been
    // answered.
    ASSERT_EQ(h.wait_report("engine", "attach"), ok(nullptr));
    auto channel = h.channel();
    ASSERT_TRUE(channel);
    Json expected = Json::array();
    // The frames are sent from a second thread, which also fills expected; the join must come
    // before expected is read.
    std::thread sender([&] {
      for (int i = 0; i < 200; ++i) {
        if (i % 2) {
          // Odd rounds send bytes, even ones JSON, so the two kinds alternate. Round 37 sends 37,
          // 0, 255 and 3, since 37 * 7 = 259 keeps only its low eight bits; the expected row masks
          // with 255 to match.
          uint8_t frame[] = {static_cast<uint8_t>(i), 0, 255, static_cast<uint8_t>(i * 7)};
          EXPECT_TRUE(channel->send_bytes(frame, sizeof frame));
          expected.push_back({i, 0, 255, (i * 7) & 255});
        } else {
          Json m = {{"type", "n"}, {"i", i}};
          EXPECT_TRUE(channel->send_json(m));
          expected.push_back(m);
        }
      }
      EXPECT_TRUE(channel->send_json({{"type", "end"}}));
    });
    sender.join();
    EXPECT_EQ(h.wait_report("engine", "channel"), expected);

    // A reloaded page no longer owns the channel.
    h.forget_ready();
    // Readiness noted earlier is forgotten before the reload, or the wait below could be satisfied
    // by the old page.
    h.eval("engine", "location.reload()");
    ASSERT_TRUE(h.wait_ready(20s, 1));
    EXPECT_FALSE(channel->send_json({{"type", "late"}}));
  });
}

// A 50 ms interval over 2 s fires about 40 times, and 30 leaves room for a busy machine. Held back
// to one tick a second, as hidden pages' timers can be, it would fire two or three times.
TEST(EnginePage, TimersRunUnthrottledWhileHidden) {
  Harness h;
  h.run([&] {
    auto fired = h.step("engine", "timer",
                        "() => new Promise((resolve) => { const t0 = performance.now(); let n = 0;"
                        " const id = setInterval(() => { n++; if (performance.now() - t0 >= 2000) {"
                        " clearInterval(id); resolve(n); } }, 50); })",
                        20000ms);
    ASSERT_TRUE(fired.contains("ok")) << fired;
    EXPECT_GE(fired["ok"].get<int>(), 30);
    EXPECT_FALSE(h.app->window("engine")->is_visible());
  });
}

TEST(Security, PolicyAdmitsOnlyOwnScriptsAndOwnInlineStylesAndTheEngineCompilesWasm) {
  Harness h;
  h.run([&] {
    for (const auto& w : kLabels) {
      SCOPED_TRACE(w);
      EXPECT_EQ(h.step(w, "inline_style", "() => getComputedStyle(document.getElementById('styled')).width"),
                ok("123px"));
      // 77px is what the style attribute asks for, so another width means that the policy ignored
      // it, unlike the style element checked above.
      EXPECT_NE(h.step(w, "style_attribute", "() => getComputedStyle(document.getElementById('attr')).width"),
                ok("77px"));
      Json eval = h.step(w, "eval", "() => (0, eval)('1 + 1')");
      EXPECT_TRUE(eval.contains("err")) << eval;
      // window.ran starts as false and only the injected script sets it to true, so false after 50
      // ms means that the script was blocked.
      Json injected = h.step(w, "inline_script",
                             "() => new Promise((resolve) => { window.ran = false; const s = "
                             "document.createElement('script'); s.textContent = 'window.ran = true';"
                             " document.head.appendChild(s); setTimeout(() => resolve(window.ran), 50); })");
      EXPECT_EQ(injected, ok(false));
      Json wasm = h.step(w, "wasm",
                         "() => WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then(() => 'compiled')");
      // Other pages' policies leave 'wasm-unsafe-eval' out, but this WebKit compiles
      // WebAssembly regardless of the policy; only the engine page's need is checked.
      if (w == "engine") {
        EXPECT_EQ(wasm, ok("compiled"));
      }
      Json remote = h.step(w, "remote_fetch", "() => fetch('https://example.invalid/').then(() => 'fetched')");
      EXPECT_TRUE(remote.contains("err")) << remote;
    }
  });
}

TEST(Security, PagesCannotNavigateAwayFromTheProgramsOrigin) {
  Harness h;
  // The application's warnings, read back: each refused navigation is decided and logged
  // before the test looks at the page, so it can't look too early.
  auto warnings = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto app_log = mivona::log::target("app");
  app_log->sinks().push_back(warnings);
  auto refused = [&](const std::string& uri) {
    for (const auto& line : warnings->last_formatted())
      if (line.find("blocked navigation to " + uri) != std::string::npos) return true;
    return false;
  };
  h.run([&] {
    h.eval("main", "location.href = 'data:text/html,<p>elsewhere</p>'");
    h.eval("debug", "location.href = 'https://example.invalid/'");
    ASSERT_TRUE(h.until([&] { return refused("data:text/html"); }));
    ASSERT_TRUE(h.until([&] { return refused("https://example.invalid"); }));
    EXPECT_EQ(h.step("main", "still", "() => location.href"), ok("mivona://localhost/index.html"));
    EXPECT_EQ(h.step("debug", "still", "() => location.href"), ok("mivona://localhost/debug.html"));
    // Navigating inside the own origin works, with the fallbacks of the protocol (/other is
    // served from other.html).
    h.eval("debug", "location.href = '/other'");
    EXPECT_TRUE(h.until([&] { return h.evaluate("debug", "document.title") == "\"fallback\""; }))
        << h.evaluate("debug", "location.href");
  });
  // The sink was added last, so pop_back removes that one. A failed ASSERT leaves only the lambda
  // given to run, so it doesn't skip this line.
  app_log->sinks().pop_back();
}

TEST(Framework, AppQueriesAndDialogsForEveryWindowAndNothingThatChangesWindows) {
  Harness h;
  h.run([&] {
    for (const auto& w : kLabels) {
      SCOPED_TRACE(w);
      EXPECT_EQ(h.step(w, "name", "() => t.invoke('plugin:app|name', {})"), ok("Mivona"));
      EXPECT_EQ(h.step(w, "version", "() => t.invoke('plugin:app|version', {})"), ok("0.2.0"));
      for (const char* op : {"plugin:window|hide", "plugin:store|set", "plugin:global-shortcut|register",
                             "plugin:autostart|enable", "plugin:updater|check", "plugin:app|exit"}) {
        EXPECT_EQ(h.step(w, "refused", std::string("() => t.invoke('") + op + "', {})"),
                  err(std::string(op) + " not allowed on window " + w + ": the access-control list doesn't grant it"));
      }
    }
    EXPECT_TRUE(h.app->window("main")->is_visible() == false);

    // A message dialog answers with the button the user pressed.
    h.eval("main", "step('message', () => t.invoke('plugin:dialog|message', {message: 'Delete?', buttons: 'okCancel'}))");
    // Plays the user: tries up to 100 times, 50 ms apart, to find a visible dialog of the given
    // type and answer it. The search hops to the main thread but the pauses don't, so the loop is
    // free to show the dialog meanwhile.
    auto press = [&](GType type, gint response, const char* file) {
      for (int i = 0; i < 100; ++i) {
        bool done = h.app->run_on_main([&] {
          bool found = false;
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l; l = l->next) {
            if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
              if (file) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(l->data), file);
              gtk_dialog_response(GTK_DIALOG(l->data), response);
              found = true;
              break;
            }
          }
          g_list_free(all);
          return found;
        }).value_or(false);
        if (done) return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };
    ASSERT_TRUE(press(GTK_TYPE_MESSAGE_DIALOG, GTK_RESPONSE_OK, nullptr));
    EXPECT_EQ(h.wait_report("main", "message"), ok(true));

    // Started with eval, not h.step, because the answer comes only after the dialog is closed and
    // h.step would wait for it first.
    h.eval("main", "step('open', () => t.invoke('plugin:dialog|open', {title: 'Import', filters: [{name: 'Audio', extensions: ['wav']}]}))");
    ASSERT_TRUE(press(GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_CANCEL, nullptr));
    EXPECT_EQ(h.wait_report("main", "open"), ok(nullptr));
  });
}

// Must run on the main thread, as the callers below do through run_on_main. The pointer is
// borrowed, so the caller doesn't unref it. No match gives null, and with several matches the last
// one listed wins.
GtkWindow* toplevel(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    // g_strcmp0 accepts a window without a title. Offscreen windows are passed over, so one with
    // the same title can't be mistaken for a window on the screen.
    if (!GTK_IS_OFFSCREEN_WINDOW(w) && g_strcmp0(gtk_window_get_title(w), title) == 0) found = w;
  }
  g_list_free(all);
  return found;
}

TEST(Windows, DeclaredWindowsStartHiddenWithTheirFlags) {
  Harness h;
  h.run([&] {
    struct Expect {
      const char* label;
      const char* title;
      bool resizable, decorated, focusable, skip_taskbar;
    };
    const Expect expected[] = {
        {"main", "Mivona", true, true, true, false},
        {"indicator", "Mivona Indicator", false, false, false, true},
        {"debug", "Mivona Debug", true, true, true, false},
        {"meeting-prompt", "Meeting detected", false, false, true, true},
    };
    for (const auto& e : expected) {
      SCOPED_TRACE(e.label);
      EXPECT_FALSE(h.app->window(e.label)->is_visible());
      // The outer check fails if the hop to the main thread didn't happen; an ASSERT inside leaves
      // only this inner function, so the loop goes on with the next window.
      EXPECT_TRUE(h.app->run_on_main([&] {
        GtkWindow* w = toplevel(e.title);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(gtk_window_get_resizable(w), e.resizable);
        EXPECT_EQ(gtk_window_get_decorated(w), e.decorated);
        EXPECT_EQ(gtk_window_get_accept_focus(w), e.focusable);
        EXPECT_EQ(gtk_window_get_skip_taskbar_hint(w), e.skip_taskbar);
      }));
    }
    EXPECT_FALSE(h.app->window("engine")->is_visible());
    EXPECT_EQ(h.app->window("nope"), nullptr);

    h.app->window("main")->show();
    h.app->window("indicator")->show();
    h.app->window("engine")->show();  // stays hidden
    // The X server places and sizes the shown windows; wait until they are where they go.
    EXPECT_TRUE(h.until([&] {
      auto main = h.app->window("main")->outer_rect(), indicator = h.app->window("indicator")->outer_rect();
      return main.x == (1280 - 1120) / 2 && main.width == 1120 && main.height == 740 && indicator.width == 200;
    }));
    EXPECT_TRUE(h.app->window("main")->is_visible());
    EXPECT_FALSE(h.app->window("engine")->is_visible());
    auto main = h.app->window("main")->outer_rect();
    EXPECT_EQ(main.width, 1120);
    EXPECT_EQ(main.height, 740);
    EXPECT_EQ(main.x, (1280 - 1120) / 2);  // centred on the 1280 x 800 test screen
    auto indicator = h.app->window("indicator")->outer_rect();
    EXPECT_EQ(indicator.width, 200);
    EXPECT_EQ(indicator.height, 40);
    h.app->window("indicator")->set_size(260, 40);
    h.app->window("indicator")->set_position(100, 50);
    EXPECT_TRUE(h.until([&] {
      auto r = h.app->window("indicator")->outer_rect();
      return r.x == 100 && r.y == 50 && r.width == 260;
    }));
    auto moved = h.app->window("indicator")->outer_rect();
    EXPECT_EQ(moved.width, 260);
    EXPECT_EQ(moved.x, 100);
    EXPECT_EQ(moved.y, 50);
    // Narrower than declared, as the indicator's page asks for a short pill.
    for (double width : {120.0, 40.0}) {
      // 120 and then 40 are both below the declared width of 200; comparing for equality catches a
      // window that keeps its declared size as a minimum.
      h.app->window("indicator")->set_size(width, 40);
      EXPECT_TRUE(h.until([&] { return h.app->window("indicator")->outer_rect().width == width; }))
          << "the window stayed " << h.app->window("indicator")->outer_rect().width << " wide, not " << width;
    }

    // Transparent where a compositor blends it; without one (this X server unless a compositor
    // runs) an ordinary opaque window, since its clear pixels would show whatever was there.
    EXPECT_TRUE(h.app->run_on_main([&] {
      for (const char* title : {"Mivona Indicator", "Meeting detected"}) {
        SCOPED_TRACE(title);
        GtkWidget* w = GTK_WIDGET(toplevel(title));
        ASSERT_NE(w, nullptr);
        // The test takes the compositor as it finds it: both properties must equal composited, so
        // either state is checked rather than skipped.
        const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(w));
        EXPECT_EQ(gtk_widget_get_visual(w) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(w)), composited);
        EXPECT_EQ(gtk_widget_get_app_paintable(w), composited);
      }
    }));

    // The pointer, where the X server has it, in the same points as the monitors.
    EXPECT_TRUE(h.app->run_on_main([&] {
      GdkDisplay* display = gdk_display_get_default();
      gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), gdk_display_get_default_screen(display),
                      321, 234);
    }));
    auto pointer = h.app->pointer();
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->x, 321);
    EXPECT_EQ(pointer->y, 234);

    // Closing hides; the window stays usable.
    EXPECT_TRUE(h.app->run_on_main([&] {
      GdkEvent* ev = gdk_event_new(GDK_DELETE);
      // gdk_event_free drops a reference to the event's window, so the event has to own one;
      // without g_object_ref the window would lose a reference that isn't the event's.
      ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(toplevel("Mivona")))));
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }));
    EXPECT_FALSE(h.app->window("main")->is_visible());
    EXPECT_EQ(h.step("main", "alive", "() => t.invoke('echo', {value: 1})"), ok(1));

    auto monitors = h.app->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[0].frame.width, 1280);
  });
  EXPECT_EQ(h.events.front(), platform::RunEvent::ready);
  EXPECT_EQ(h.events.back(), platform::RunEvent::exit);
}

}  // namespace

namespace {

TEST(Paths, DataDirectoryIsPrivateAndHelpersSitBesideTheProgram) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr) << "run under scripts/with-desktop.sh";
  auto dir = std::filesystem::path(data_home) / "io.mivona.desktop";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);  // as if made too open before
  auto context = config::build(config::Inputs{});
  ASSERT_TRUE(context.ok());
  platform::gtk::GtkApp app(context->app);
  auto paths = app.paths();
  EXPECT_EQ(paths.data_dir, dir);
  // The mask keeps only the nine rwx bits, so the 0777 set above must have become 0700.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(paths.resource_dir, exe.parent_path() / "resources");
}

// Once the loop has ended, work handed to the main thread from another thread (as a runtime
// task does while the program shuts down) is answered "the loop ended" and queries answer
// their empty value; none waits for a loop that will never run again.
TEST(MainThread, HopsAfterTheLoopEndedAnswerInsteadOfWaiting) {
  auto context = config::build(config::Inputs{});
  ASSERT_TRUE(context.ok());
  platform::AppConfig cfg = context->app;
  for (auto& w : cfg.windows) w.create = false;
  platform::gtk::Options options;
  options.unique = false;
  // Held by pointer so that the failure path can give the object up instead of destroying it under
  // a waiting thread.
  auto app = std::make_unique<platform::gtk::GtkApp>(cfg, options);
  int status = app->run([&](platform::RunEvent e) {
    if (e == platform::RunEvent::ready) app->exit(0);
  });
  ASSERT_EQ(status, 0);

  struct Answers {
    std::string hop;
    size_t monitors = 0;
  };
  // The promise is shared so that the thread can still set it after the test has returned on a
  // timeout.
  auto answered = std::make_shared<std::promise<Answers>>();
  auto answers = answered->get_future();
  platform::gtk::GtkApp* handle = app.get();
  std::thread asker([handle, answered] {
    auto hop = handle->run_on_main([] { return 1; });
    answered->set_value(Answers{hop ? "ran" : hop.error().full(), handle->monitors().size()});
  });
  // A bounded wait comes first because a join would hang the test run if a hop never returned.
  if (answers.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "a hop waited for a main loop that had ended";
    // Destroying a thread that is still joinable ends the program, so it is detached before
    // returning.
    asker.detach();
    (void)app.release();  // the waiting thread still uses it
    return;
  }
  asker.join();
  auto a = answers.get();
  EXPECT_EQ(a.hop, platform::LOOP_ENDED);
  EXPECT_EQ(a.monitors, 0u);
}

}  // namespace
