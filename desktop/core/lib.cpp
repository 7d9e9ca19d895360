#include "core/lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/log.hpp"
#include "core/app_window.hpp"
#include "core/caret.hpp"
#include "core/debug.hpp"
#include "core/dictation.hpp"
#include "core/engine_commands.hpp"
#include "core/history.hpp"
#include "core/model.hpp"
#include "core/paste.hpp"
#include "core/permissions.hpp"
#include "core/pipeline.hpp"
#include "core/settings.hpp"
#include "core/settings_commands.hpp"
#include "core/shortcuts.hpp"
#include "core/tray.hpp"
#include "core/voices.hpp"

namespace lib {
namespace {

constexpr size_t kConfigStack = 8u << 20;

// A module that owns commands adds its registration here.
using Registrar = void (*)(commands::Table&);
const std::vector<Registrar> kRegistrars = {
    setup::register_commands,   app_window::register_commands, permissions::register_commands,
    debug::register_commands,   model::register_commands,      history::register_commands,
    engine_commands::register_commands, voices::register_commands,  settings_commands::register_commands,
};

auto root_log() { return mivona::log::target(""); }

// Where a neighbour of the start-up isn't built yet, its hook says so in the log at the moment
// it would have acted, so a run can be followed (and tested) before it lands.
std::function<void(platform::App&)> not_yet(const char* what) {
  return [what](platform::App&) { root_log()->info("{} (nothing handles it yet)", what); };
}

// The neighbours the set-up step, the shortcut handler and the window code call.
setup::Hooks hooks(const std::optional<model::Source>& model_source) {
  setup::Hooks h;
  h.tray = [](platform::App& app) -> mivona::Status {
    auto facility = app.facility<platform::tray::Tray>();
    if (!facility) {
      root_log()->debug("set-up: tray (none installed)");
      return mivona::ok();
    }
    return tray::start(app, facility, {});
  };
  h.tray_idle = [](platform::App& app) { tray::update(app, dictation::Status::idle()); };
  h.tray_debug_checked = [](platform::App& app, bool on) { tray::set_debug_checked(app, on); };
  h.model_check = [source = model_source](platform::App& app) {
    if (source) root_log()->info("speech model files come from {}", source->base_url);
    model::check(app, source.value_or(model::default_source()));
  };
  h.model_status = [](platform::App& app) {
    auto* m = app.try_state<model::Model>();
    return m ? m->status().to_json() : model::ModelStatus::missing().to_json();
  };
  h.dictation_press = [](platform::App& app) {
    root_log()->debug("dictation shortcut pressed");
    dictation::on_press(app);
  };
  h.dictation_release = [](platform::App& app) {
    root_log()->debug("dictation shortcut released");
    dictation::on_release(app);
  };
  h.dictation_cancel = [](platform::App& app) { dictation::cancel(app); };
  h.dictation_active = [](platform::App& app) { return dictation::is_active(app); };
  h.recordings_shortcut = not_yet("transcribe shortcut pressed");
  return h;
}

dictation::Insertion insertion_of(settings::Insertion i) {
  switch (i) {
    case settings::Insertion::InPlace: return dictation::Insertion::in_place;
    case settings::Insertion::Typing: return dictation::Insertion::typing;
    case settings::Insertion::Floating: return dictation::Insertion::floating;
  }
  return dictation::Insertion::floating;
}

// What a dictation calls of the modules that exist; the others stay empty (skipped).
dictation::Neighbours dictation_neighbours() {
  dictation::Neighbours n;
  n.settings = [](platform::App& app) {
    settings::Settings s = settings::load(app);
    dictation::Settings d;
    d.insertion = insertion_of(s.insertion);
    d.sounds = s.sounds;
    d.restore_clipboard = s.restore_clipboard;
    if (s.voice_commands) {
      d.voice_commands = mivona::Json::array();
      for (const auto& c : *s.voice_commands) {
        mivona::Json j;
        settings::to_json(j, c);
        d.voice_commands.push_back(std::move(j));
      }
    }
    d.custom_words = s.custom_words;
    d.refine = mivona::Json::object();
    for (const auto& [k, v] : s.refine) d.refine[k] = v;
    return d;
  };
  n.setup_complete = [](platform::App& app) { return setup::status(app).complete; };
  n.show_main_window = [](platform::App& app) { app_window::show(app); };
  n.tray_update = [](platform::App& app, const dictation::Status& status) { tray::update(app, status); };
  n.history.begin = [](platform::App& app, uint64_t id, std::string_view insertion) {
    history::begin(app, id, std::string(insertion));
  };
  n.history.step = [](platform::App& app, std::string_view label, std::optional<std::string> detail,
                      std::optional<std::string> text) {
    history::step(app, std::string(label), std::move(detail), std::move(text));
  };
  n.history.stages = [](platform::App& app, const std::vector<pipeline::Stage>& stages) {
    history::stages(app, stages);
  };
  n.history.cancelled = [](platform::App& app) { history::cancelled(app); };
  n.history.finish = [](platform::App& app, const dictation::Status& status) {
    using State = dictation::Status::State;
    if (status.state == State::done) history::finish(app, history::Inserted{status.text});
    else if (status.state == State::error) history::finish(app, history::Failed{status.text});
    else history::finish(app, history::Empty{});
  };
  n.writing.insert_text = [](platform::App& app, const std::string& text, bool restore) {
    return paste::insert_text(app, text, restore);
  };
  n.writing.type_text = [](platform::App& app, const std::string& text) { return paste::type_text(app, text); };
  n.writing.press_return = [](platform::App& app) { return paste::press_return(app); };
  n.writing.locate_caret = [](platform::App& app) {
    dictation::CaretLocation where;
    auto location = caret::locate(app);
    if (auto* c = std::get_if<caret::Caret>(&location)) where = {dictation::CaretLocation::Kind::caret, c->rect};
    else if (auto* w = std::get_if<caret::Window>(&location)) where = {dictation::CaretLocation::Kind::window, w->rect};
    return where;
  };
  n.writing.accessibility_trusted = [](platform::App& app) { return permissions::accessibility_trusted(app); };
  n.set_escape = [](platform::App& app, bool on) -> mivona::Status {
    shortcuts::set_cancel_enabled(app, on);
    return mivona::ok();
  };
  n.debug.push = [](platform::App& app, uint64_t at, std::optional<uint64_t> duration, std::string_view kind,
                    std::string_view label, std::optional<std::string> detail) {
    debug::push(app, at, duration, std::string(kind), std::string(label), std::move(detail));
  };
  n.debug.event = [](platform::App& app, std::string_view kind, std::string_view label,
                     std::optional<std::string> detail) {
    debug::event(app, std::string(kind), std::string(label), std::move(detail));
  };
  return n;
}

// The shared state objects, in their order; those of modules not built yet are left out.
void register_states(platform::App& app) {
  app.manage(std::make_shared<dictation::Dictation>(dictation_neighbours()));
  app.manage(std::make_shared<debug::Debug>());
  app.manage(std::make_shared<pipeline::Pipeline>());
  // cleanup::Cleanup: not built yet.
  app.manage(std::make_shared<history::History>());
  // meeting::Meetings, recordings::Recordings, account::Session, notes::Sends: not built yet.
}

}  // namespace

mivona::Result<config::Context> build_on_config_thread(const std::function<mivona::Result<config::Context>()>& build) {
  struct Job {
    const std::function<mivona::Result<config::Context>()>* build;
    std::optional<mivona::Result<config::Context>> result;
  } job{&build, std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* job = static_cast<Job*>(p);
        try {
          job->result.emplace((*job->build)());
        } catch (const std::exception& e) {
          job->result.emplace(mivona::err("building the configuration failed: {}", e.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return mivona::Error::from_errno(rc, "couldn't start the configuration thread");
  pthread_join(thread, nullptr);
  if (!job.result) return mivona::Error("the configuration thread gave no result");
  return std::move(*job.result);
}

commands::Table command_table() {
  commands::Table table;
  for (Registrar r : kRegistrars) r(table);
  return table;
}

void on_ready(platform::App& app) {
  if (auto r = setup::setup_app(app); !r) {
    // A failed set-up (the application menu, the tray, a thread) stops the program.
    root_log()->error("error while running Mivona's set-up: {:#}", r.error());
    std::fprintf(stderr, "mivona-desktop: error while running Mivona's set-up: %s\n", r.error().full().c_str());
    std::fflush(stderr);
    app.exit(1);
  }
}

void on_exit(platform::App& app) { setup::on_exit(app); }

void on_reopen(platform::App& app) { setup::on_reopen(app); }

int run(Launch launch) {
  auto context = build_on_config_thread(launch.build_context);
  if (!context) {
    std::fprintf(stderr, "mivona-desktop: couldn't build the application configuration: %s\n",
                 context.error().full().c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  std::unique_ptr<platform::App> app = launch.make_app(*context);

  auto args = std::make_shared<LaunchArgs>();
  args->args = launch.args;
  for (const auto& a : launch.args) args->background = args->background || a == "--background";
  app->manage(args);
  app->manage(std::make_shared<app_window::ProcessArgs>(app_window::ProcessArgs{launch.args}));

  register_states(*app);

  auto table = std::make_shared<const commands::Table>(command_table());
  platform::App* handle = app.get();
  app->set_command_handler([handle, table](platform::Invocation inv) { table->handle(*handle, std::move(inv)); });
  app->set_window_event_handler([handle](platform::Window& window, platform::WindowEvent event) {
    if (event == platform::WindowEvent::close_requested)
      app_window::on_window_event(*handle, window, app_window::WindowEvent::close_requested);
  });

  int status = app->run([handle, context = std::move(*context), install = std::move(launch.install_facilities),
                          hooks = hooks(launch.model_source)](platform::RunEvent event) {
    switch (event) {
      case platform::RunEvent::ready:
        if (install) install(*handle, context);
        setup::install(*handle, hooks);
        on_ready(*handle);
        break;
      case platform::RunEvent::exit: on_exit(*handle); break;
      case platform::RunEvent::reopen: on_reopen(*handle); break;
    }
  });
  mivona::log::target("")->info("exiting with status {}", status);
  return status;
}

}  // namespace lib
