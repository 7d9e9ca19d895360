/*
 * Fills the command table with handlers that let a speech engine connect and report its events,
 * log lines and debug events, and that let layer switches be set. A handler reads its arguments
 * from the call, passes them to the pipeline, dictation, log or debug code and replies null. The
 * lambdas capture nothing, so what lasts between calls lives behind the app or the log.
 */
#include "core/engine_commands.hpp"

#include "base/log.hpp"
#include "core/commands.hpp"
#include "core/debug.hpp"
#include "core/dictation.hpp"
#include "core/pipeline.hpp"

namespace engine_commands {

using commands::Call;
using commands::Reply;
using commands::Runs;

void register_commands(commands::Table& table) {
  table.add({"attach_engine", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::shared_ptr<platform::Channel>, channel, c, "channel");
               pipeline::attach(c.app(), std::move(channel));
               mivona::log::target("")->info("speech engine attached");
               return Reply::null();
             }});

  table.add({"dictation_event", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(uint64_t, id, c, "id");
               auto event = c.record<pipeline::Event>("event", pipeline::read_event);
               // A record that read_event refuses ends the call here, so nothing is queued for it.
               if (!event) return Reply::error(event.error().outer());
               // Only queued here; the worker drops what doesn't belong to the running dictation.
               dictation::enqueue(c.app(), dictation::Work{dictation::Work::Event{id, std::move(*event)}});
               return Reply::null();
             }});

  table.add({"set_layers", {"debug"}, Runs::sync, [](Call& c) {
               auto layers = c.record<mivona::Json>("layers", [](const mivona::Json& j) -> mivona::Result<mivona::Json> {
                 if (!j.is_object()) return mivona::err("invalid type: {}, expected a map", j.type_name());
                 // One value that isn't a boolean refuses the whole map: {"a": true, "b": 1} fails
                 // at "b" and no layer is set. An empty map passes.
                 for (const auto& [name, on] : j.items()) {
                   if (!on.is_boolean()) return mivona::err("invalid type: {}, expected a boolean", on.type_name());
                 }
                 return j;
               });
               if (!layers) return Reply::error(layers.error().outer());
               // Unlike the parse error above, a failure here is replied in its full form.
               if (auto sent = dictation::set_layers(c.app(), std::move(*layers)); !sent)
                 return Reply::error(sent.error(), commands::ErrorForm::full);
               return Reply::null();
             }});

  table.add({"engine_log", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, level, c, "level");
               COMMAND_ARG(std::string, message, c, "message");
               auto root = mivona::log::target("");
               // A level other than "error" or "info" is logged as a warning, so "debug" comes out
               // as one and no message is lost.
               if (level == "error") root->error("engine: {}", message);
               else if (level == "info") root->info("engine: {}", message);
               else root->warn("engine: {}", message);
               return Reply::null();
             }});

  table.add({"debug_event", {"engine"}, Runs::sync, [](Call& c) {
               COMMAND_ARG(std::string, kind, c, "kind");
               COMMAND_ARG(std::string, label, c, "label");
               COMMAND_ARG(std::optional<std::string>, detail, c, "detail");
               debug::event(c.app(), kind, label, std::move(detail));
               return Reply::null();
             }});
}

}  // namespace engine_commands
