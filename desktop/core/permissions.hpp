// Permission states as the core reports them (`permissions::Access`) and the commands that
// open the privacy settings and ask for microphone access and accessibility trust. Any
// thread, except the synchronous commands (main thread).
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "platform/app/app.hpp"
#include "platform/permissions/permissions.hpp"

namespace commands {
class Table;
}

namespace permissions {

using Access = platform::permissions::Access;

// "undetermined", "denied" or "granted".
std::string_view name(Access a);

// The microphone authorisation for this program; "undetermined" without the facility.
Access microphone(platform::App& app);
// Whether the process is trusted for accessibility, without prompting.
bool accessibility_trusted(platform::App& app);
// Asks for trust: when not trusted, clears an earlier refusal, then asks with the prompt.
// Answers whether the process is trusted now.
bool request_accessibility(platform::App& app);

// Asks for microphone access. The desktop keeps no per-program microphone permission, so the
// answer is whether the sound server offers a capture source: granted or denied, never
// undetermined. Blocks on the sound server: not on the main thread.
Access request_microphone(platform::App& app);

// open_privacy_settings, request_accessibility, request_microphone
void register_commands(commands::Table& table);

}  // namespace permissions
