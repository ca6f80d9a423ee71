#include "core/slot_table.hpp"

#include <gtest/gtest.h>

namespace kavrin {
namespace {

struct countingConnection : clientConnection {
  int closes = 0;
  void close() override { ++closes; }
};

TEST(SlotTable, LaterRegistrationWinsAndEarlierReleaseLeavesIt) {
  auto first = std::make_shared<countingConnection>();
  auto second = std::make_shared<countingConnection>();
  registerActiveConn(1, first);
  registerActiveConn(1, second);
  EXPECT_EQ(first->closes, 0) << "replacing a registration must not close the earlier connection";

  releaseActiveConn(1, first.get());
  closeActiveConn(1);
  EXPECT_EQ(first->closes, 0);
  EXPECT_EQ(second->closes, 1);

  // Closing does not clear the registration; the owner releases it.
  closeActiveConn(1);
  EXPECT_EQ(second->closes, 2);
  releaseActiveConn(1, second.get());
  closeActiveConn(1);
  EXPECT_EQ(second->closes, 2);
}

// Counts its closes where the count outlives it.
struct connectionCountingElsewhere : clientConnection {
  explicit connectionCountingElsewhere(int& closes) : closes(closes) {}
  int& closes;
  void close() override { ++closes; }
};

TEST(SlotTable, CloseOnEmptySlotDoesNothing) {
  auto neighbour = std::make_shared<countingConnection>();
  registerActiveConn(1, neighbour);
  closeActiveConn(2);  // never registered
  EXPECT_EQ(neighbour->closes, 0) << "another slot's connection was closed";

  int closes = 0;
  auto gone = std::make_shared<connectionCountingElsewhere>(closes);
  std::weak_ptr<clientConnection> watch = gone;
  registerActiveConn(2, gone);
  gone.reset();
  EXPECT_TRUE(watch.expired()) << "the table kept a session alive that its owner let go";
  closeActiveConn(2);  // the registered session is gone: nothing to close
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(neighbour->closes, 0);
  releaseActiveConn(1, neighbour.get());
}

TEST(SlotTable, SetTargetIgnoresSlotsOutOfRangeAndStoresEmpty) {
  setTarget(0, "pool:3333", true);
  setTarget(1, "other:1", false);
  setTarget(3, "x:1", false);
  setTarget(-1, "y:1", false);
  EXPECT_EQ(getTarget(0), (poolTarget{"pool:3333", true}));
  EXPECT_EQ(getTarget(1), (poolTarget{"other:1", false}));
  setTarget(0, "", false);
  EXPECT_EQ(getTarget(0), poolTarget{});
}

}  // namespace
}  // namespace kavrin
