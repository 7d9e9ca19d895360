// mivona-desktop: the menu-bar dictation program.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "config/config.hpp"
#include "core/lib.hpp"
#include "platform/app/linux/gtk_app.hpp"
#include "platform/linux_backends.hpp"

namespace {

// A model mirror (or a test's own server) in place of the published repository.
std::optional<model::Source> model_source() {
  const char* file = g_getenv("MIVONA_MODEL_SOURCE");
  if (!file || !*file) return std::nullopt;
  auto source = model::read_source(file);
  if (source) return std::move(*source);
  mivona::log::target("")->error("{:#}; using the published model", source.error());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  mivona::log::init();
  // Global shortcuts and synthetic typing need X11: under Wayland the program runs on XWayland.
  gdk_set_allowed_backends("x11");
  // The pages draw in software (no accelerated compositing), so WebKit's DMA-BUF renderer
  // gains them nothing, while setting it up (a GL display in this process and in every page's
  // process) made each page's process start hundreds of milliseconds later, the engine page's
  // among them. Set before WebKit starts, and inherited by its processes; a value the user
  // set is kept.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  std::vector<std::string> args(argv, argv + argc);
  const int status = lib::run(lib::Launch{
      args,
      [] { return config::inner(); },
      [args](const config::Context& context) -> std::unique_ptr<platform::App> {
        platform::gtk::Options options;
        options.args = args;
        return std::make_unique<platform::gtk::GtkApp>(context.app, options);
      },
      [](platform::App& app, const config::Context& context) { platform::install_linux_backends(app, context.app); },
      model_source(),
  });
  // The exit path has run; background threads may still be in the middle of their work, so
  // the process ends here without tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(status);
}
