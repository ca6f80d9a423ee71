#pragma once
// The log of refused /set requests, bounded per peer: one line in full per refusalLogInterval, and
// the rest counted and said in one line ("HTTP API: refused N more /set from ADDRESS in S s") when
// the peer pauses, or every refusalSummaryEvery while it does not. Network loop only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kavrin {

class refusalLog {
 public:
  using clock = std::chrono::steady_clock;
  // What is said of the counted refusals: the peer, how many, over how many seconds.
  using sayCounted = std::function<void(const std::string& peer, std::uint64_t count, std::int64_t seconds)>;

  // True when this refusal from peer is to be logged in full; otherwise it has been counted.
  bool admit(const std::string& peer, clock::time_point now);
  // Says each count that is due at now, and forgets peers whose interval has passed.
  void sayDue(clock::time_point now, const sayCounted& say);
  // True while some peer is remembered: sayDue has work to come.
  bool pending() const { return !peers_.empty(); }

 private:
  struct peerState {
    clock::time_point since;      // the last line said of this peer
    clock::time_point lastCounted;
    std::uint64_t counted = 0;
  };
  std::map<std::string, peerState> peers_;
};

// The name refusals of peers past refusalPeersKept are counted under.
inline constexpr const char* otherPeers = "other addresses";

}  // namespace kavrin
