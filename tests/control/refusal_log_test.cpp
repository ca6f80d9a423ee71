// Refused /set requests, logged per peer: one in full a second, the rest counted and said when the
// peer pauses or every 10 s while it does not.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "control/refusal_log.hpp"
#include "core/fixed_values.hpp"

namespace kavrin::test {
namespace {

using namespace std::chrono_literals;
using said = std::tuple<std::string, std::uint64_t, std::int64_t>;

struct refusalRun {
  refusalLog log;
  refusalLog::clock::time_point now{};
  size_t full = 0;
  std::vector<said> counted;

  // Refusals from peer every `every` for `span`, with the endpoint's timer ticking every 250 ms.
  void flood(const std::string& peer, std::chrono::milliseconds every, std::chrono::milliseconds span) {
    auto end = now + span, tick = now;
    for (; now < end; now += every) {
      while (tick + 250ms <= now) sayDue(tick += 250ms);
      if (log.admit(peer, now)) ++full;
    }
  }
  void sayDue(refusalLog::clock::time_point at) {
    log.sayDue(at, [&](const std::string& peer, std::uint64_t count, std::int64_t seconds) {
      counted.emplace_back(peer, count, seconds);
    });
  }
  void wait(std::chrono::milliseconds span) {
    for (auto end = now + span; now < end;) sayDue(now += 250ms);
  }
};

TEST(refusalLogTest, OneLineASecondPerPeerAndTheRestCounted) {
  refusalRun run;
  // 25 s of one refusal every 10 ms: one in full, then counts at 10 and 20 s and at the pause.
  run.flood("192.168.1.7", 10ms, 25s);
  run.wait(2s);
  EXPECT_EQ(run.full, 1u);
  ASSERT_EQ(run.counted.size(), 3u);
  EXPECT_EQ(run.counted[0], said("192.168.1.7", 999, 10));
  EXPECT_EQ(run.counted[1], said("192.168.1.7", 1000, 10));
  EXPECT_EQ(run.counted[2], said("192.168.1.7", 500, 6));
  EXPECT_FALSE(run.log.pending());
  // Quiet for a while, the next refusal is said in full again, and a single one needs no count.
  run.flood("192.168.1.7", 10ms, 10ms);
  run.wait(2s);
  EXPECT_EQ(run.full, 2u);
  EXPECT_EQ(run.counted.size(), 3u);
}

TEST(refusalLogTest, PeersAreCountedApartUpToABound) {
  refusalRun run;
  for (size_t peer = 0; peer < refusalPeersKept + 10; ++peer) {
    if (run.log.admit("10.0." + std::to_string(peer / 256) + "." + std::to_string(peer % 256), run.now)) ++run.full;
  }
  run.wait(2s);
  EXPECT_EQ(run.full, refusalPeersKept);
  ASSERT_EQ(run.counted.size(), 1u);
  EXPECT_EQ(run.counted[0], said(otherPeers, 10, 1));
}

}  // namespace
}  // namespace kavrin::test
