#include "relay/slot_crowd.hpp"

#include <chrono>

#include "core/fixed_values.hpp"
#include "core/log.hpp"

namespace kavrin {

void slotCrowd::note(roomOutcome outcome) {
  if (outcome == roomOutcome::free) return;
  if (burst_) {
    ++(outcome == roomOutcome::madeRoom ? closed_ : turnedAway_);
    return;
  }
  if (outcome == roomOutcome::madeRoom)
    logEvent("Slot %u: %zu sessions open, the most a slot keeps: closed the idlest to make room", slot_,
             maxSessionsPerSlot);
  else
    logEvent("Slot %u: %zu sessions open, none idle while some still dial: turned a new connection away", slot_,
             maxSessionsPerSlot);
  burst_ = true;
  tick();
}

// Once a second while the burst lasts: the counts since the last line, or the burst's end.
void slotCrowd::tick() {
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (self->closed_ == 0 && self->turnedAway_ == 0) {
      self->burst_ = false;
      return;
    }
    logEvent("Slot %u: still full: closed %llu more idle sessions and turned %llu connections away in the last second",
             self->slot_, static_cast<unsigned long long>(self->closed_),
             static_cast<unsigned long long>(self->turnedAway_));
    self->closed_ = self->turnedAway_ = 0;
    self->tick();
  });
}

}  // namespace kavrin
