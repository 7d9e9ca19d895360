/*
 * Supplies a model that keeps no state and never waits: its sessions accept a prewarm and fail
 * each prompt at once with one fixed text.
 */
#include "platform/model/linux/no_model.hpp"

namespace cleanup_helper::model {
namespace {

constexpr const char* kMissing = "Not on this computer.";

class NoSession : public Session {
 public:
  void prewarm() override {}
  mivona::Result<std::string> respond(const std::string&, std::stop_token) override { return mivona::Error(kMissing); }
};

class NoModel : public Model {
 public:
  // The name stays empty because it belongs to the `other` kind alone.
  Availability availability() override { return {Availability::Kind::device_not_eligible, {}}; }
  std::unique_ptr<Session> session(const std::string&) override { return std::make_unique<NoSession>(); }
};

}  // namespace

std::unique_ptr<Model> system_model() { return std::make_unique<NoModel>(); }

}  // namespace cleanup_helper::model
