// The engine page's side of the bridge: the commands through which the hidden engine page
// registers its channel and reports dictation results, log lines and debug entries, and the
// debug window's switch of the running dictation's processing layers. Each is accepted only
// from the window the command table names.
#pragma once

namespace commands {
class Table;
}

namespace engine_commands {

// attach_engine, dictation_event, engine_log, debug_event (page "engine"); set_layers ("debug").
void register_commands(commands::Table& table);

}  // namespace engine_commands
