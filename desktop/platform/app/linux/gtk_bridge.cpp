/*
 * Turns requests from the pages into Invocations for the command handler and carries the answers
 * back. A call arrives either as a script message (script_message) or as a POST under the bridge
 * prefix (serve_ipc); both build an Invocation with a responder that fits the transport and meet
 * in dispatch, which splits framework operations from the program's commands. Responders may be
 * answered from another thread and hop to the main thread before touching WebKit. Byte answers to
 * script messages take a second trip: they are stashed under a token that the page then fetches by
 * GET. Requests outside the bridge prefix are served as page files, unpacked on a worker thread.
 */
#include "platform/app/linux/gtk_app_private.hpp"
#include "platform/dialogs/dialogs.hpp"

namespace platform::gtk {

namespace {

// Finishes the request with a complete in-memory body; an error status such as 403 or 500 goes
// through here as well, so the page gets a readable HTTP answer instead of a failed load.
void finish_bytes(WebKitURISchemeRequest* request, guint status, const std::string& mime, Bytes body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  // The bytes move to the heap because WebKit reads the stream after this function has returned.
  // GBytes points into the holder without copying and deletes it when its last reference goes.
  auto* holder = new Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<Bytes*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  // Setting the headers replaces everything set before, the content type included.
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the references made here; the request and the stream hold their own for as
  // long as they still read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Fails the load itself, with no HTTP status or body. WebKit copies the error, so it is freed
// here.
void finish_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// The answer slot of a call that came as a script message: the page's promise resolves
// with an envelope text ({"ok": value} or {"err": text}) or with an ArrayBuffer.
class ScriptResponder : public Responder {
 public:
  // Takes its own references to the reply and the context, since the answer may come long after
  // the signal handler has returned. The closure in deliver releases them.
  ScriptResponder(std::weak_ptr<GtkApp::Impl> app, std::string window, WebKitScriptMessageReply* reply,
                  JSCContext* context)
      : app_(std::move(app)), window_(std::move(window)), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // A command that drops its responder without answering would leave the page's promise pending
  // for good, so the last owner's release sends an error. Index 2 of Answer is the error text.
  ~ScriptResponder() override {
    if (!sent_) deliver(Answer{std::in_place_index<2>, std::string("the command ended without an answer")});
  }

 protected:
  void send(Answer a) override {
    // Set before delivering, so that the destructor doesn't answer a second time.
    sent_ = true;
    deliver(std::move(a));
  }

 private:
  void deliver(Answer a) {
    auto app = app_.lock();
    if (!app) return;  // the program is ending; the page goes with it
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    // The closure is stored in a std::function, which must be copyable, so the answer sits behind
    // a shared_ptr and its bytes can still be moved out. It captures the raw pointers and not
    // `this`: deliver also runs from the destructor, and the responder can be gone before the main
    // thread gets to it.
    auto shared = std::make_shared<Answer>(std::move(a));
    auto fn = [app, window = window_, reply, context, shared] {
      JSCValue* value = nullptr;
      switch (shared->index()) {
        case 0:
          value = jsc_value_new_string(context, js(Json{{"ok", std::get<0>(*shared)}}).c_str());
          break;
        case 1: {
          // Only the token travels in the reply, as {"bytes": token}; the page collects the data
          // with a GET on reply/<token>. The stash belongs to the main thread, which is one reason
          // this runs inside the closure.
          std::string token = app->stash_bytes(window, std::move(std::get<1>(*shared)));
          value = jsc_value_new_string(context, js(Json{{"bytes", token}}).c_str());
          break;
        }
        default:
          value = jsc_value_new_string(context, js(Json{{"err", std::get<2>(*shared)}}).c_str());
          break;
      }
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (app->on_main()) {
      fn();
    } else {
      app->post_main(fn);
    }
  }
  std::weak_ptr<GtkApp::Impl> app_;
  std::string window_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

// The answer slot of a call that came as a POST with a raw body: the reply is the HTTP
// answer itself (JSON, bytes, or the error text with status 500).
class RequestResponder : public Responder {
 public:
  // Keeps the request alive until the answer is sent; the closure in deliver drops this reference
  // after finishing it.
  RequestResponder(std::weak_ptr<GtkApp::Impl> app, WebKitURISchemeRequest* request)
      : app_(std::move(app)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~RequestResponder() override {
    if (!sent_) deliver(Answer{std::in_place_index<2>, std::string("the command ended without an answer")});
  }

 protected:
  void send(Answer a) override {
    sent_ = true;
    deliver(std::move(a));
  }

 private:
  void deliver(Answer a) {
    auto app = app_.lock();
    if (!app) return;
    WebKitURISchemeRequest* request = request_;
    auto shared = std::make_shared<Answer>(std::move(a));
    auto fn = [request, shared] {
      switch (shared->index()) {
        case 0: {
          // The value goes out bare, without the {"ok": ...} envelope of script messages, because
          // the status already tells success from failure: the value true is sent as the body
          // `true` with status 200.
          std::string text = js(std::get<0>(*shared));
          finish_bytes(request, 200, "application/json", Bytes(text.begin(), text.end()), {});
          break;
        }
        case 1: finish_bytes(request, 200, "application/octet-stream", std::move(std::get<1>(*shared)), {}); break;
        default: {
          const std::string& text = std::get<2>(*shared);
          finish_bytes(request, 500, "text/plain; charset=utf-8", Bytes(text.begin(), text.end()), {});
          break;
        }
      }
      g_object_unref(request);
    };
    if (app->on_main()) {
      fn();
    } else {
      app->post_main(fn);
    }
  }
  std::weak_ptr<GtkApp::Impl> app_;
  WebKitURISchemeRequest* request_;
  std::atomic<bool> sent_{false};
};

// A channel made by a page: JSON messages and base64 frames go through the one page-call
// path, posted to the main thread, so the page sees them in send order.
class GtkChannel : public Channel {
 public:
  // Remembers the page's generation at the time of the call, which ties the channel to that one
  // load of the page.
  GtkChannel(std::weak_ptr<GtkApp::Impl> app, GtkWin* win, uint32_t id)
      : app_(std::move(app)), win_(win), page_(win->page()), generation_(page_->generation.load()), id_(id) {}

  bool send_json(const Json& message) override {
    return send({kMessageBody, id_, {{"m", js(message)}}});
  }
  bool send_bytes(const uint8_t* data, size_t size) override {
    // Arguments to the page call are strings, so the frame is base64: every 3 bytes become 4
    // characters, with the last group padded. 6400 bytes give 2134 groups, or 8536 characters.
    gchar* b64 = g_base64_encode(data, size);
    bool ok = send({kFrameBody, id_, {{"d", b64}}});
    g_free(b64);
    return ok;
  }
  uint32_t id() const override { return id_; }

 private:
  // False once the window is destroyed or has loaded another page: a channel made at generation 3
  // is dead when the counter reaches 4.
  bool live() const { return page_->alive && page_->generation == generation_; }
  // True means the message was queued, not that the page received it.
  bool send(PageCall call) {
    if (!live()) return false;
    auto app = app_.lock();
    if (!app) return false;
    // Posted even when already on the main thread, since a direct call would overtake messages
    // still in the queue. The check is repeated when the item runs because the page may have
    // changed meanwhile, and `win` is a raw pointer that may be used only while `alive` is true;
    // the window's destructor clears that flag.
    app->post_main([win = win_, page = page_, gen = generation_, call = std::move(call)] {
      if (page->alive && page->generation == gen) win->call_page(call);
    });
    return true;
  }
  std::weak_ptr<GtkApp::Impl> app_;
  GtkWin* win_;
  std::shared_ptr<PageState> page_;
  uint64_t generation_;
  uint32_t id_;
};

}  // namespace

// Blocks the calling thread until the stream ends, reading at most 64 KiB at a time: a body of
// 150000 bytes takes at least three reads, then one that returns 0. After a read error the bytes
// gathered so far are returned and the error is only logged.
Bytes take_request_body(GInputStream* stream) {
  Bytes out;
  if (!stream) return out;
  uint8_t buf[65536];
  for (;;) {
    GError* e = nullptr;
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, &e);
    if (n < 0) {
      logger()->warn("couldn't read a request body: {}", e ? e->message : "unknown error");
      if (e) g_error_free(e);
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  g_object_unref(stream);
  return out;
}

void GtkApp::Impl::serve(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  GtkWin* win = view ? by_view(view) : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!own_origin(uri)) {
    finish_error(request, "not found");
    return;
  }
  // The bridge prefix is compared with the path as it arrived; only file paths are unescaped here,
  // while serve_ipc unescapes the command name itself.
  std::string raw = webkit_uri_scheme_request_get_path(request);
  if (raw.substr(0, kIpcPrefix.size()) == kIpcPrefix) {
    serve_ipc(request, win, std::string_view(raw).substr(kIpcPrefix.size()));
    return;
  }
  // Gives null for a malformed escape; the raw path is then looked up as it stands.
  gchar* unescaped = g_uri_unescape_string(raw.c_str(), nullptr);
  std::string path = unescaped ? unescaped : raw;
  g_free(unescaped);
  // Unpacking a page's file can take tens of milliseconds (the speech runtime's WebAssembly is
  // 14 MB) and the first pages' files are asked for while the other pages start: it runs on
  // GLib's worker threads, and the request is finished back on this thread.
  struct Job {
    // The job carries its own copies, so the worker thread reads no member of Impl, and the shared
    // pointer keeps the provider alive until the job is deleted.
    std::shared_ptr<const AssetProvider> assets;
    protocol::Policy policy;
    std::string path;
    std::optional<protocol::Reply> reply;
  };
  auto* job = new Job{config.assets, policy, std::move(path), std::nullopt};
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<WebKitURISchemeRequest*>(data);
        auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
        // Empty both when there is no asset provider and when the provider has nothing for this
        // path.
        if (!job->reply) {
          finish_error(request, fmt::format("Asset `{}` not found", job->path));
        } else {
          logger()->debug("serving {} for {}", job->reply->path, job->path);
          finish_bytes(request, 200, job->reply->mime, std::move(job->reply->body),
                       {{"Content-Security-Policy", job->reply->csp}});
        }
        g_object_unref(request);
      },
      g_object_ref(request));
  // The task owns the job from here on and deletes it with its last reference, which is after the
  // completion callback has moved the body out.
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    if (job->assets) job->reply = protocol::serve(*job->assets, job->path, job->policy);
    g_task_return_boolean(t, TRUE);
  });
  // The running task holds its own reference until its callback has run, so ours can go at once.
  g_object_unref(task);
}

// Expired entries are swept only when a new answer is stashed; there is no timer. An entry 61
// seconds old goes, one of 59 seconds stays.
std::string GtkApp::Impl::stash_bytes(const std::string& window, Bytes data) {
  auto now = std::chrono::steady_clock::now();
  // An answer nobody fetched within a minute belonged to a page that went away.
  for (auto it = pending_bytes.begin(); it != pending_bytes.end();) {
    it = now - it->second.at > std::chrono::minutes(1) ? pending_bytes.erase(it) : std::next(it);
  }
  gchar* uuid = g_uuid_string_random();
  std::string token = uuid;
  g_free(uuid);
  pending_bytes[token] = PendingBytes{window, std::move(data), now};
  return token;
}

// Handles two routes below the bridge prefix: GET reply/<token> hands out a stashed answer, and
// POST invoke/<command> runs a command with the body as raw bytes. `win` is null when the request
// came from no known window.
void GtkApp::Impl::serve_ipc(WebKitURISchemeRequest* request, GtkWin* win, std::string_view rest) {
  // Only our own pages, in our own windows, may call: the view's page must be ours too
  // (a request can come from a document whose address is still being replaced).
  const char* page_uri = win ? webkit_web_view_get_uri(win->view()) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view verb = method ? method : "";
  constexpr std::string_view kInvoke = "invoke/";
  constexpr std::string_view kReply = "reply/";
  // The reason goes to the log only; the page sees a plain 403 with the text "refused".
  auto refuse = [&](const char* why) {
    logger()->warn("refused a bridge request from {}: {}", page_uri ? page_uri : "an unknown page", why);
    std::string text = "refused";
    finish_bytes(request, 403, "text/plain; charset=utf-8", Bytes(text.begin(), text.end()), {});
  };
  if (!win || !own_origin(page_uri)) return refuse("not the application's own page");

  if (verb == "GET" && rest.substr(0, kReply.size()) == kReply) {
    auto it = pending_bytes.find(std::string(rest.substr(kReply.size())));
    // A token works only for the window it was made for, and an attempt from another window leaves
    // the entry in place for the right one. Erasing it below makes it good for a single fetch.
    if (it == pending_bytes.end() || it->second.window != win->label()) return refuse("no such answer");
    Bytes data = std::move(it->second.data);
    pending_bytes.erase(it);
    finish_bytes(request, 200, "application/octet-stream", std::move(data), {});
    return;
  }
  if (verb != "POST" || rest.substr(0, kInvoke.size()) != kInvoke) return refuse("unknown request");
  gchar* command = g_uri_unescape_string(std::string(rest.substr(kInvoke.size())).c_str(), nullptr);
  // A name that can't be unescaped becomes empty and is dispatched like any other.
  std::string name = command ? command : "";
  g_free(command);
  Bytes body = take_request_body(webkit_uri_scheme_request_get_http_body(request));
  // The answer goes through the responder, possibly after this function has returned. Calls on
  // this route carry no channels.
  Invocation inv{name, win->label(), std::move(body), {},
                 std::make_shared<RequestResponder>(weak_from_this(), request)};
  dispatch(*win, std::move(inv));
}

namespace {

// The framework's own operations that pages may call (names as the pages' modules call
// them). Everything else under "plugin:" (changing windows, the store, shortcuts, login
// item, updates) is the core's alone.
const char* const kFrameworkOps[] = {
    "plugin:app|name", "plugin:app|version", "plugin:app|identifier",
    "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message",
};

}  // namespace

// Needs both a window listed in the capability and an exact name from kFrameworkOps. The app
// queries answer at once; the dialogs answer from a callback that holds the reply, so this returns
// while the dialog may still be open.
void GtkApp::Impl::framework_call(GtkWin& win, Invocation inv) {
  bool granted = std::find(config.capability_windows.begin(), config.capability_windows.end(), win.label()) !=
                 config.capability_windows.end();
  bool known = false;
  for (const char* op : kFrameworkOps) known = known || inv.command == op;
  if (!granted || !known) {
    logger()->warn("refused {} from window {}", inv.command, win.label());
    inv.reply->fail(fmt::format("{} not allowed on window {}: the access-control list doesn't grant it",
                                inv.command, win.label()));
    return;
  }
  // A call that came by POST holds bytes instead of JSON and is treated as having no arguments.
  const Json* args = std::get_if<Json>(&inv.body);
  Json none = Json::object();
  const Json& a = args ? *args : none;
  if (inv.command == "plugin:app|name") return inv.reply->ok(config.product_name);
  if (inv.command == "plugin:app|version") return inv.reply->ok(config.version);
  if (inv.command == "plugin:app|identifier") return inv.reply->ok(config.identifier);

  auto dialogs = owner->facility<dialogs::Dialogs>();
  if (!dialogs) return inv.reply->fail("the dialogs aren't available");
  if (inv.command == "plugin:dialog|message") {
    return dialogs->show_message(win.label(), dialogs::message_request(a),
                                 [reply = inv.reply](bool accepted) { reply->ok(accepted); });
  }
  auto request = dialogs::file_request(a, inv.command == "plugin:dialog|save");
  // The callback keeps a copy of the request because file_answer needs it to shape the result.
  dialogs->choose_file(win.label(), request,
                       [reply = inv.reply, request](std::optional<std::vector<std::string>> chosen) {
                         reply->ok(dialogs::file_answer(request, chosen));
                       });
}

// Names starting with "plugin:" go to framework_call even when they are unknown there, so the
// program's handler doesn't see them.
void GtkApp::Impl::dispatch(GtkWin& win, Invocation inv) {
  if (inv.command.rfind("plugin:", 0) == 0) return framework_call(win, std::move(inv));
  if (!handler) {
    inv.reply->fail(fmt::format("Command {} not found", inv.command));
    return;
  }
  handler(std::move(inv));
}

gboolean GtkApp::Impl::script_message(GtkWin& win, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  // Created before any check, so that every refusal below has a way to answer the page's promise.
  auto answer = std::make_shared<ScriptResponder>(weak_from_this(), win.label(), reply, context);
  const char* page_uri = webkit_web_view_get_uri(win.view());
  if (!own_origin(page_uri)) {
    logger()->warn("refused a bridge message from {} in window {}", page_uri ? page_uri : "", win.label());
    answer->fail("refused: the page is not the application's own");
    return TRUE;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  // The shared reader bounds the message's depth and size, so nothing below copies or writes
  // a value deeper than the bound.
  auto parsed = mivona::parse_json(text);
  if (!parsed) {
    logger()->warn("refused an unreadable bridge message from window {}", win.label());
    answer->fail(fmt::format("malformed bridge message: {}", parsed.error().full()));
    return TRUE;
  }
  // The object test must come first, as indexing by key throws on an array or a number. On an
  // object, a missing key is inserted as null, so an absent kind fails the string test like a
  // wrong one.
  if (!parsed->is_object() || !(*parsed)["kind"].is_string()) {
    answer->fail("malformed bridge message");
    return TRUE;
  }
  Json& msg = *parsed;
  std::string kind = msg["kind"].get<std::string>();
  if (kind == "emit" && msg["event"].is_string()) {
    // Emitting an event is one of the framework's operations: only the capability's windows.
    bool granted = std::find(config.capability_windows.begin(), config.capability_windows.end(), win.label()) !=
                   config.capability_windows.end();
    if (!granted) {
      logger()->warn("refused an event from window {}", win.label());
      answer->fail(fmt::format("event.emit not allowed on window {}", win.label()));
      return TRUE;
    }
    Json payload = msg.contains("payload") ? msg["payload"] : Json(nullptr);
    std::string event = msg["event"].get<std::string>();
    // The event's name only: payloads can hold what the user said.
    logger()->debug("window {} sent {} to every window", win.label(), event);
    // Includes the sending window. Each window's emit skips the page if it isn't of the
    // application's own origin.
    for (auto& w : windows) w->emit(event, payload);
    answer->ok(nullptr);
    return TRUE;
  }
  if (kind != "invoke" || !msg["cmd"].is_string()) {
    answer->fail("malformed bridge message");
    return TRUE;
  }
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  Invocation inv{msg["cmd"].get<std::string>(), win.label(), args, {}, answer};
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      const Json& v = it.value();
      // An argument that is exactly {"__channel__": id} stands for a channel: {"onFrame":
      // {"__channel__": 7}} puts a channel with id 7 under "onFrame". Only top-level arguments are
      // looked at. A negative id, or one above 4294967295, isn't taken as a channel and stays a
      // plain argument.
      if (v.is_object() && v.size() == 1 && v.contains("__channel__") && v["__channel__"].is_number_unsigned() &&
          v["__channel__"].get<uint64_t>() <= UINT32_MAX) {
        inv.channels[it.key()] =
            std::make_shared<GtkChannel>(weak_from_this(), &win, static_cast<uint32_t>(v["__channel__"].get<uint64_t>()));
      }
    }
  }
  dispatch(win, std::move(inv));
  return TRUE;
}

}  // namespace platform::gtk
