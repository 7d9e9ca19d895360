// The control protocol's requests: one JSON object per line with "op" ("begin", "mark",
// "commit", "cancel") and "text", answered by one line with "ok" and the op's keys. A request's
// "seq" is echoed in its reply so that the main program never takes a late reply for the
// answer to a later request; other unknown keys are ignored.
//
// desktop/protocol/input-method.json holds example lines.
//
// Threads: the engine's one thread.
#pragma once

#include <string>
#include <string_view>

#include "input_controller.hpp"

namespace mivona_ime {

// The reply line (without its newline) to one request line, carried out on the controller of
// the focused field (null when no field has the focus). Empty when the reply can't be written.
std::string handle_line(std::string_view line, InputController* active);

// One message as a line's text; empty when the writer refuses it.
std::string to_line(const Json& message);

}  // namespace mivona_ime
