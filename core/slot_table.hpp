#pragma once
// The slot table: each slot's pool target and its active miner connection, shared by every thread.
#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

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
  // Not owned: the relay session owns its connection; this only lets others close it early.
  std::weak_ptr<clientConnection> activeConn;
};

extern std::array<slotState, slotCount> slotTable;

// slot must be 0, 1 or 2.
poolTarget getTarget(unsigned slot);
// A slot of 3 or more (negative values included, compared unsigned) is ignored.
void setTarget(int slot, std::string address, bool useTLS, std::string pin = {});

void registerActiveConn(unsigned slot, const std::shared_ptr<clientConnection>& conn);
// Clears the registration only when conn is still the registered connection.
void releaseActiveConn(unsigned slot, const clientConnection* conn);
// Closes the registered connection, if any; the owning session releases it itself.
void closeActiveConn(unsigned slot);

}  // namespace kavrin
