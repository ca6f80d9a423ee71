#include "control/refusal_log.hpp"

#include "core/fixed_values.hpp"

namespace kavrin {

bool refusalLog::admit(const std::string& peer, clock::time_point now) {
  auto known = peers_.find(peer);
  if (known == peers_.end()) {
    // A crowd of addresses shares one count rather than growing the table without bound.
    if (peers_.size() >= refusalPeersKept) {
      known = peers_.find(otherPeers);
      if (known == peers_.end()) known = peers_.emplace(otherPeers, peerState{now, now, 0}).first;
      ++known->second.counted;
      known->second.lastCounted = now;
      return false;
    }
    peers_.emplace(peer, peerState{now, now, 0});
    return true;
  }
  peerState& state = known->second;
  if (state.counted == 0 && now - state.since >= refusalLogInterval) {
    state.since = now;
    return true;
  }
  ++state.counted;
  state.lastCounted = now;
  return false;
}

void refusalLog::sayDue(clock::time_point now, const sayCounted& say) {
  for (auto peer = peers_.begin(); peer != peers_.end();) {
    peerState& state = peer->second;
    if (state.counted > 0 && (now - state.lastCounted >= refusalLogInterval || now - state.since >= refusalSummaryEvery)) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - state.since + std::chrono::milliseconds(500));
      say(peer->first, state.counted, std::max<std::int64_t>(1, seconds.count()));
      state.counted = 0;
      state.since = now;
    }
    if (state.counted == 0 && now - state.since >= refusalLogInterval) {
      peer = peers_.erase(peer);
    } else {
      ++peer;
    }
  }
}

}  // namespace kavrin
