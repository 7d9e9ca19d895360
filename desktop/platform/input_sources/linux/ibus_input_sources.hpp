// Input sources through IBus: the daemon's engine list and its global engine (the selected
// source), the user's sources in IBus's preload list and, on GNOME, in GNOME's input sources;
// as the settings program GNOME's keyboard panel, else IBus's preferences (`ibus-setup`). Processes start through GLib's spawn with an argument
// vector, never a shell.
#pragma once

#include "platform/input_sources/input_sources.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;

namespace platform::input_sources::ibus {

class IbusInputSources : public InputSources {
 public:
  ~IbusInputSources() override;
  mivona::Result<bool> listed(const std::string& engine) override;
  mivona::Result<bool> enabled(const std::string& engine) override;
  mivona::Status enable(const std::string& engine) override;
  mivona::Result<std::string> current() override;
  mivona::Status select(const std::string& engine) override;
  bool is_keyboard_layout(const std::string& engine) const override;
  mivona::Status start_engine(const std::filesystem::path& program, const std::vector<std::string>& args) override;
  mivona::Status stop_engine(pid_t pid, const std::filesystem::path& program) override;
  mivona::Status open_settings() override;
  bool wait_for_focus_back(std::chrono::milliseconds limit) override;

 private:
  mivona::Result<GDBusConnection*> bus();
  // One call to the daemon's bus; the reply (the caller's to unref) or the error. Takes `args`.
  mivona::Result<GVariant*> call(const char* service, const char* path, const char* interface, const char* method,
                                 GVariant* args, const GVariantType* reply);
  GDBusConnection* bus_ = nullptr;
};

}  // namespace platform::input_sources::ibus
