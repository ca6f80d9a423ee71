#pragma once
// The slot table: each slot's pool target and its open miner connections, shared by every thread.
#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/fixed_values.hpp"

namespace kavrin {

// Where a slot relays to. An empty address means the slot has no target.
struct poolTarget {
  std::string address;  // host:port as written: DNS name, IPv4 literal or [IPv6] literal
  bool useTLS = false;
  std::string pin;  // the URL's fragment as written, "sha256=<fingerprint>"; empty when none was given
  bool operator==(const poolTarget&) const = default;
};

// A miner connection as the table sees it: it can only be closed, from any thread.
class clientConnection {
 public:
  virtual ~clientConnection() = default;
  virtual void close() = 0;
};

struct slotState {
  std::shared_mutex targetLock;
  poolTarget target;
  std::mutex connLock;
  // Every miner connection the slot serves, not only the newest: a miner may hold a second one (a
  // backup, or a reconnect beside a half-dead socket), and a switch must move all of them. Not
  // owned: each relay session owns its connection; this only lets others close it early.
  std::vector<std::weak_ptr<clientConnection>> activeConns;
};

extern std::array<slotState, slotCount> slotTable;

// slot must be 0, 1 or 2.
poolTarget getTarget(unsigned slot);
// A slot of 3 or more (negative values included, compared unsigned) is ignored.
void setTarget(int slot, std::string address, bool useTLS, std::string pin = {});

// Adds conn to the slot's open connections; the others stay.
void registerActiveConn(unsigned slot, const std::shared_ptr<clientConnection>& conn);
// Removes conn's own registration; the others stay.
void releaseActiveConn(unsigned slot, const clientConnection* conn);
// Closes every registered connection of the slot; each owning session releases itself.
void closeActiveConn(unsigned slot);

}  // namespace kavrin
