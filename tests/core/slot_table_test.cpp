#include "core/slot_table.hpp"

#include <gtest/gtest.h>

namespace kavrin {
namespace {

struct countingConnection : slotSession {
  int closes = 0;
  void close() override { ++closes; }
  std::optional<sessionReport> describe(bool) override { return std::nullopt; }
};

// A miner may hold two connections on one slot: a switch closes both, the older one included, and
// each session's release takes away its own registration only.
TEST(SlotTable, CloseReachesEveryRegisteredConnectionAndReleaseOnlyItsOwn) {
  auto older = std::make_shared<countingConnection>();
  auto newer = std::make_shared<countingConnection>();
  registerActiveConn(1, older.get());
  registerActiveConn(1, newer.get());
  EXPECT_EQ(older->closes, 0) << "registering another connection must not close the first";

  closeActiveConn(1);
  EXPECT_EQ(older->closes, 1) << "the older connection was left on the old pool";
  EXPECT_EQ(newer->closes, 1);

  // Closing does not clear the registrations; each owner releases its own.
  releaseActiveConn(1, older.get());
  closeActiveConn(1);
  EXPECT_EQ(older->closes, 1);
  EXPECT_EQ(newer->closes, 2);
  releaseActiveConn(1, newer.get());
  closeActiveConn(1);
  EXPECT_EQ(newer->closes, 2);
}

TEST(SlotTable, CloseOnEmptySlotDoesNothing) {
  auto neighbour = std::make_shared<countingConnection>();
  registerActiveConn(1, neighbour.get());
  closeActiveConn(2);  // never registered
  EXPECT_EQ(neighbour->closes, 0) << "another slot's connection was closed";
  releaseActiveConn(1, neighbour.get());
}

TEST(SlotTable, SetTargetIgnoresSlotsOutOfRangeAndStoresEmpty) {
  setTarget(0, "pool:3333", true);
  setTarget(1, "other:1", false);
  setTarget(3, "x:1", false);
  setTarget(-1, "y:1", false);
  EXPECT_EQ(getTarget(0), (poolTarget{"pool:3333", true, ""}));
  EXPECT_EQ(getTarget(1), (poolTarget{"other:1", false, ""}));
  setTarget(0, "", false);
  EXPECT_EQ(getTarget(0), poolTarget{});
}

}  // namespace
}  // namespace kavrin
