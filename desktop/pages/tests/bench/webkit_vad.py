#!/usr/bin/python3
"""Runs the voice-activity benchmark page in WebKitGTK (the program's web view), in an
offscreen window like the engine page's. Usage: webkit_vad.py <page url> <frames>.
Needs a display (xvfb-run) and Debian's python3-gi and gir1.2-webkit2-4.1."""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, frames = sys.argv[1], int(sys.argv[2])
result = {}


def finished(view, res):
    try:
        value = view.call_async_javascript_function_finish(res)
        result["value"] = json.loads(value.to_json(0))
    except GLib.Error as e:
        result["error"] = e.message
    Gtk.main_quit()


def loaded(view, event):
    if event != WebKit2.LoadEvent.FINISHED:
        return
    args = GLib.Variant("a{sv}", {"frames": GLib.Variant("i", frames)})
    view.call_async_javascript_function(
        "while (typeof runVadBench !== 'function') await new Promise((ok) => setTimeout(ok, 50));"
        " return await runVadBench(frames);",
        -1, args, None, None, None, finished)


window = Gtk.OffscreenWindow()
view = WebKit2.WebView()
view.get_settings().set_enable_write_console_messages_to_stdout(True)
view.connect("load-changed", loaded)
window.add(view)
window.show_all()
view.load_uri(url)
GLib.timeout_add_seconds(300, Gtk.main_quit)
Gtk.main()
if "value" not in result:
    print(result.get("error", "timed out"), file=sys.stderr)
    sys.exit(1)
print(json.dumps(result["value"]))
