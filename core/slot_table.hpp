#pragma once
// The slot table: everything each slot has, in one place, with one owner: the network loop.
//
// Only the network loop touches a slot (before the loop runs, main sets the first targets). The
// file thread never does: the watcher hands the loop the targets it read, and the loop hands the
// file thread the targets to write (targetsNow), so nothing here is locked.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/fixed_values.hpp"
#include "core/pool_target.hpp"
#include "core/slot_report.hpp"
#include "relay/name_lookup.hpp"
#include "relay/tls_client.hpp"

namespace kavrin {

// A relay session as its slot sees it.
class slotSession {
 public:
  virtual ~slotSession() = default;
  // Drops the miner connection; the session then ends by itself and releases itself.
  virtual void close() = 0;
  // What the session relays, or nullopt while it is still dialling: its start and bytes, and with
  // detailed also the miner's address, the kernel's round trip and the TLS details.
  virtual std::optional<sessionReport> describe(bool detailed) = 0;
};

// Every member: the network loop only.
struct slotState {
  // Set by /set and by the watcher's changes (posted to the loop), read by each new session.
  poolTarget target;
  // /set switches stored whose pool map write has not come back yet: while there is one, what the
  // watcher read may predate it, and is not applied over it.
  unsigned switchesUnwritten = 0;
  // Every open session, dialling or relaying, the latest started at the back. Not owned: each
  // session registers itself at its start and releases itself when it ends (or is destroyed).
  std::vector<slotSession*> sessions;
  // Counted by the sessions, read by the reports.
  slotCounters counters;
  // The pool's last TLS session, offered to the next dial to the same address and pin.
  tlsResumption lastTlsSession;
  // Running lookups and each name's last answer; the lookup threads only post their answers.
  nameLookups lookups;
};

extern std::array<slotState, slotCount> slotTable;

// slot must be 0, 1 or 2.
poolTarget getTarget(unsigned slot);
// A slot of 3 or more (negative values included, compared unsigned) is ignored.
void setTarget(int slot, std::string address, bool useTLS, std::string pin = {});
// Every slot's target, to hand to the pool map writer.
std::array<poolTarget, slotCount> targetsNow();

// Adds session to the slot's open sessions; the others stay.
void registerActiveConn(unsigned slot, slotSession* session);
// Removes session; the others stay. Safe to call again.
void releaseActiveConn(unsigned slot, const slotSession* session);
// Drops every open session of the slot: a switch must move all of a miner's connections.
void closeActiveConn(unsigned slot);

// The slots as plain values, each slot's latest `detailed` sessions described in detail.
std::vector<slotReport> describeSlots(size_t detailed);

}  // namespace kavrin
