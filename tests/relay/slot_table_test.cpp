#include "relay/slot_table.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace kavrin {
namespace {

struct countingConnection : slotSession {
  int closes = 0;
  void close() override { ++closes; }
  std::optional<sessionReport> describe(bool) override { return std::nullopt; }
};

// A table whose pool map writes are held until the test lets one finish, as a slow flash would.
struct heldWrites {
  struct write {
    std::array<poolTarget, slotCount> targets;
    std::function<void()> written;
  };
  boost::asio::io_context loop;
  std::vector<write> writes;
  slotTable table{loop.get_executor(), [this](std::array<poolTarget, slotCount> targets, std::function<void()> written) {
                    writes.push_back({std::move(targets), std::move(written)});
                  }};

  // Runs what the table posted; a loop that ran out of work must be restarted first.
  void turn() {
    loop.restart();
    loop.poll();
  }
  void finish(size_t write) {
    writes.at(write).written();
    turn();
  }
};

poolTarget pool(std::string address) { return poolTarget{std::move(address), false, ""}; }

// A miner may hold two connections on one slot: a switch closes both, the older one included, and
// each session's leave takes away its own place only. Another slot's sessions are left alone.
TEST(SlotTable, SwitchClosesEverySessionOfItsSlotAndLeaveTakesOnlyItsOwn) {
  heldWrites held;
  auto older = std::make_shared<countingConnection>();
  auto newer = std::make_shared<countingConnection>();
  auto neighbour = std::make_shared<countingConnection>();
  held.table[1].join(older.get());
  held.table[1].join(newer.get());
  held.table[2].join(neighbour.get());
  held.table.switchTo(1, pool("a:1"));
  EXPECT_EQ(older->closes, 1);
  EXPECT_EQ(newer->closes, 1);
  EXPECT_EQ(neighbour->closes, 0) << "another slot's session was closed";
  held.table[1].leave(older.get());
  held.table[1].leave(older.get());  // again: nothing
  held.table[1].closeEverySession();
  EXPECT_EQ(older->closes, 1);
  EXPECT_EQ(newer->closes, 2);
}

// The switch is stored and the sessions dropped at once; its answer waits for the write that holds
// it. While that write is out the answer counts as unwritten (the watcher's reading may predate
// it); a switch that waits for no answer (the watcher's own) holds nothing off.
TEST(SlotTable, SwitchIsAnsweredOnlyOnceItsWriteIsDone) {
  heldWrites held;
  auto session = std::make_shared<countingConnection>();
  held.table[0].join(session.get());
  bool answered = false;
  held.table.switchTo(0, pool("new:1"), [&] { answered = true; });
  EXPECT_EQ(held.table[0].target, pool("new:1"));
  EXPECT_EQ(session->closes, 1) << "the miner must not wait for the fsync to reconnect";
  EXPECT_TRUE(held.table.answerUnwritten(0));
  held.table.switchTo(1, pool("files:1"));
  EXPECT_FALSE(held.table.answerUnwritten(1));
  held.turn();
  ASSERT_EQ(held.writes.size(), 1u);
  EXPECT_EQ(held.writes[0].targets, (std::array{pool("new:1"), pool("files:1"), poolTarget{}}));
  EXPECT_FALSE(answered);
  held.finish(0);
  EXPECT_TRUE(answered);
  EXPECT_FALSE(held.table.answerUnwritten(0));
}

// The switches of one turn (a poll that changed several slots) go out in one write; those made
// while a write is out wait for it and then go out together, with every target as it then stands.
TEST(SlotTable, SwitchesAreWrittenOneWriteAtATimeEachHoldingAllBeforeIt) {
  heldWrites held;
  std::vector<std::string> answers;
  held.table.switchTo(0, pool("a:1"), [&] { answers.push_back("a"); });
  held.table.switchTo(1, pool("b:1"), [&] { answers.push_back("b"); });
  held.turn();
  ASSERT_EQ(held.writes.size(), 1u);
  EXPECT_EQ(held.writes[0].targets, (std::array{pool("a:1"), pool("b:1"), poolTarget{}}));

  held.table.switchTo(2, pool("c:1"), [&] { answers.push_back("c"); });
  held.table.switchTo(0, pool("d:1"), [&] { answers.push_back("d"); });
  held.turn();
  EXPECT_EQ(held.writes.size(), 1u) << "a second write started before the first was done";
  EXPECT_TRUE(answers.empty());
  held.finish(0);
  EXPECT_EQ(answers, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(held.table.answerUnwritten(0)) << "slot 0's second switch is not written yet";
  ASSERT_EQ(held.writes.size(), 2u);
  EXPECT_EQ(held.writes[1].targets, (std::array{pool("d:1"), pool("b:1"), pool("c:1")}));
  held.finish(1);
  EXPECT_EQ(answers, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(held.table.answerUnwritten(0));
  EXPECT_FALSE(held.table.answerUnwritten(2));
}

// A full slot closes the oldest session that has carried no byte (relaying, or still waiting for the
// miner's first), else, while none is dialling, the one whose last byte is oldest; otherwise it
// turns the newcomer away. Sessions
// closed by the slot no longer count.
TEST(SlotTable, FullSlotClosesTheIdlest) {
  enum state { dialling, awaiting, silent, active };  // awaiting: the miner's first byte, before any dial
  struct roomCase {
    const char* name;
    std::vector<state> sessions;  // in the order they started; the active ones move bytes in this order
    roomOutcome outcome;
    int closed;  // which one, or -1
  };
  const std::vector<roomCase> cases = {
      {"room left", {active, silent}, roomOutcome::free, -1},
      {"silent before active", {active, dialling, silent, silent}, roomOutcome::madeRoom, 2},
      {"oldest last byte", {active, active, active}, roomOutcome::madeRoom, 0},
      {"dialling shields the miners", {active, dialling, active}, roomOutcome::noneIdle, -1},
      {"all dialling", {dialling, dialling, dialling, dialling}, roomOutcome::noneIdle, -1},
      {"waiting for its first byte is silent", {active, awaiting, dialling}, roomOutcome::madeRoom, 1},
  };
  for (const roomCase& c : cases) {
    SCOPED_TRACE(c.name);
    slotState slot;
    // The slot is full when it holds maxSessionsPerSlot: the first of them are the case's, the
    // rest are like the case's first (moving bytes after all of the case's).
    std::vector<std::unique_ptr<countingConnection>> sessions;
    for (size_t i = 0; i < maxSessionsPerSlot; ++i) {
      sessions.push_back(std::make_unique<countingConnection>());
      state kind = i < c.sessions.size() ? c.sessions[i] : c.sessions.front();
      sessions.back()->relaying = kind == silent || kind == active;
      sessions.back()->awaitingFirstByte = kind == awaiting;
      if (kind == active) sessions.back()->markActive();
      slot.join(sessions.back().get());
    }
    if (c.outcome == roomOutcome::free) slot.leave(sessions.back().get());
    EXPECT_EQ(slot.makeRoom(), c.outcome);
    for (size_t i = 0; i < sessions.size(); ++i) EXPECT_EQ(sessions[i]->closes, static_cast<int>(i) == c.closed) << i;
    if (c.outcome == roomOutcome::madeRoom) EXPECT_EQ(slot.liveSessions(), maxSessionsPerSlot - 1);
  }
}

}  // namespace
}  // namespace kavrin
