// mivona-desktop: the menu-bar dictation program.
#include "base/log.hpp"
#include "config/config.hpp"
#include "core/lib.hpp"
#include "platform/app/linux/gtk_app.hpp"

int main(int argc, char** argv) {
  mivona::log::init();
  std::vector<std::string> args(argv, argv + argc);
  return lib::run(lib::Launch{
      args,
      [] { return config::inner(); },
      [args](const config::Context& context) -> std::unique_ptr<platform::App> {
        platform::gtk::Options options;
        options.args = args;
        return std::make_unique<platform::gtk::GtkApp>(context.app, options);
      },
  });
}
