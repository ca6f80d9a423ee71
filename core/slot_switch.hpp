#pragma once
// How a slot changes pool, for the parts that switch one: the control endpoint and the watcher.
// Network loop only.
#include <functional>

#include "core/pool_target.hpp"

namespace kavrin {

class slotSwitch {
 public:
  // The one way a slot changes pool: stores target as the slot's, closes every session of the
  // slot (the miner reconnects to the new pool), then has both pool map copies written with the
  // targets as they stand. answer, if given, runs on the loop once that write is done (a copy that
  // failed is logged by the writer): a /set's "ok". slot must be below slotCount.
  virtual void switchTo(unsigned slot, poolTarget target, std::function<void()> answer = {}) = 0;
  // Whether a switch of slot that waits for its answer is stored but not written yet: the files
  // read meanwhile may predate it, and must not undo a switch about to be answered "ok".
  virtual bool answerUnwritten(unsigned slot) const = 0;
  // The slot's target as it stands: a file that names just this (a /set read back) changes nothing.
  virtual const poolTarget& currentTarget(unsigned slot) const = 0;

 protected:
  ~slotSwitch() = default;
};

}  // namespace kavrin
