#pragma once
// The slot table: everything each slot has, in one place, with one owner: the network loop.
//
// main makes the one table and hands it by reference to whoever needs a slot. Only the network loop
// touches it (before the loop runs, main puts the first targets in place). The file thread never
// does: the watcher hands the loop the targets it read, and the table hands the file thread the
// targets to write, so nothing here is locked.
//
// A slot number is checked where it comes in from outside (/set refuses anything but 0-2); inside,
// every slot number is below slotCount, which operator[] takes as given (assert in debug builds).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/fixed_values.hpp"
#include "core/pool_target.hpp"
#include "core/slot_report.hpp"
#include "core/slot_switch.hpp"
#include "relay/name_lookup.hpp"
#include "relay/tls_client.hpp"

namespace kavrin {

// A relay session as its slot sees it.
class slotSession {
 public:
  virtual ~slotSession() = default;
  // Drops the miner connection; the session then ends by itself and leaves its slot.
  virtual void close() = 0;
  // What the session relays, or nullopt while it is still dialling: its start and bytes, and with
  // detailed also the miner's address, the kernel's round trip and the TLS details.
  virtual std::optional<sessionReport> describe(bool detailed) = 0;

  // What a full slot looks at to choose the idlest. Set by the session: whether it relays (a
  // session still dialling is not idle), and when it last moved a byte either way, as a number of
  // activityClock (0: never).
  bool relaying = false;
  std::uint64_t lastActivity = 0;
  // A crowded slot's newcomer that waits for its miner's first byte before it dials: as silent as
  // a session can be, and the first to make room.
  bool awaitingFirstByte = false;
  // Closed by its slot and on its way out: it no longer counts against the slot's bound.
  bool closing = false;
  void markActive() { lastActivity = ++activityClock; }

 private:
  // Orders the moments sessions move bytes; cheaper than a clock, and only the order matters.
  static inline std::uint64_t activityClock = 0;
};

// What a slot did to take one more session.
enum class roomOutcome {
  free,      // fewer than maxSessionsPerSlot were open
  madeRoom,  // the idlest was closed
  noneIdle,  // none relays silent and some still dial: the newcomer is turned away, without a dial
};

// One slot. Every member: the network loop only.
struct slotState {
  // Which slot this is: 0, 1 or 2.
  unsigned number = 0;
  // Set by switches, read by each new session.
  poolTarget target;
  // Switches waiting for their answer whose pool map write has not come back yet (see
  // slotSwitch::answerUnwritten).
  unsigned answersUnwritten = 0;
  // Every open session, dialling or relaying, the latest started at the back. Not owned: each
  // session joins at its start and leaves when it ends (or is destroyed).
  std::vector<slotSession*> sessions;
  // Counted by the sessions, read by the reports.
  slotCounters counters;
  // The pool's last TLS session, offered to the next dial to the same address and pin.
  tlsResumption lastTlsSession;
  // Running lookups and each name's last answer; the lookup threads only post their answers.
  nameLookups lookups;

  // Adds session to the open ones; the others stay.
  void join(slotSession* session) { sessions.push_back(session); }
  // Removes session; the others stay. Safe to call again.
  void leave(const slotSession* session) { std::erase(sessions, session); }
  // Drops every open session: a switch must move all of a miner's connections, not the newest only.
  void closeEverySession();
  // Sessions open and not closed by the slot.
  size_t liveSessions() const;
  // Called before a new session joins: at maxSessionsPerSlot it closes the idlest, that is the
  // oldest session that relays and has carried no byte; failing that, while none is dialling, the
  // one whose last byte is the oldest.
  roomOutcome makeRoom();
};

// Writes targets to both pool map copies off the loop, then runs written on the loop.
using poolMapWrite = std::function<void(std::array<poolTarget, slotCount> targets, std::function<void()> written)>;

class slotTable final : public slotSwitch {
 public:
  // loop is the network loop's executor; writePoolMap is how a switch has the pool map written.
  slotTable(boost::asio::any_io_executor loop, poolMapWrite writePoolMap);
  slotTable(const slotTable&) = delete;
  slotTable& operator=(const slotTable&) = delete;

  slotState& operator[](unsigned slot);
  const slotState& operator[](unsigned slot) const;

  // Every slot's target.
  std::array<poolTarget, slotCount> targets() const;
  // The targets the first poll read, before the loop runs: nothing to close, nothing to write.
  void setFirstTargets(const std::array<poolTarget, slotCount>& first);

  // Switches made while a write is under way are written together once it is done, and those of
  // one turn of the loop (a poll that changed several slots) in one write.
  void switchTo(unsigned slot, poolTarget target, std::function<void()> answer = {}) override;
  bool answerUnwritten(unsigned slot) const override { return (*this)[slot].answersUnwritten > 0; }
  const poolTarget& currentTarget(unsigned slot) const override { return (*this)[slot].target; }

  // The slots as plain values, each slot's latest `detailed` sessions described in detail.
  std::vector<slotReport> describe(size_t detailed);

 private:
  // The answers one write holds back, and their slots.
  struct writeBatch {
    std::vector<unsigned> slots;
    std::vector<std::function<void()>> answers;
    bool any = false;  // a switch waits to be written
  };
  void writeNext();

  std::array<slotState, slotCount> slots_;
  boost::asio::any_io_executor loop_;
  poolMapWrite writePoolMap_;
  writeBatch next_;
  bool writing_ = false;    // a write is at the file thread
  bool scheduled_ = false;  // writeNext is posted for the end of this turn
};

}  // namespace kavrin
