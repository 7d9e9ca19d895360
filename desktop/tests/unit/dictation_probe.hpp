// The dictation's tests look inside its state through this one door (a friend of
// dictation::Dictation); nothing else outside dictation.cpp can.
#pragma once

#include <chrono>
#include <mutex>

#include "core/dictation.hpp"

namespace dictation {

struct Probe {
  static auto& fields(Dictation& d) { return d.f_; }

  // Puts the controller in a recording without a microphone (hands-free, so a release
  // doesn't finish it), or back to idle, as a running dictation would leave it.
  static void set_recording(Dictation& d, bool on) {
    std::lock_guard l(d.f_.phase_mutex);
    if (on) d.f_.phase.value = PhaseState::Recording{nullptr, d.f_.clock->now(), d.f_.next_id++, true};
    else d.f_.phase.value = PhaseState::Idle{};
  }

  static void set_last(Dictation& d, std::string text) {
    std::lock_guard l(d.f_.last_mutex);
    d.f_.last = std::move(text);
  }
};

}  // namespace dictation
