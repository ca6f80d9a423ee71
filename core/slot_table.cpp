#include "core/slot_table.hpp"

namespace kavrin {

std::array<slotState, slotCount> slotTable;

poolTarget getTarget(unsigned slot) {
  slotState& state = slotTable[slot];
  std::shared_lock lock(state.targetLock);
  return state.target;
}

void setTarget(int slot, std::string address, bool useTLS, std::string pin) {
  if (static_cast<unsigned>(slot) >= slotCount) return;
  slotState& state = slotTable[static_cast<unsigned>(slot)];
  std::unique_lock lock(state.targetLock);
  state.target.address = std::move(address);
  state.target.useTLS = useTLS;
  state.target.pin = std::move(pin);
}

void registerActiveConn(unsigned slot, const std::shared_ptr<clientConnection>& conn) {
  slotState& state = slotTable[slot];
  std::lock_guard lock(state.connLock);
  state.activeConns.push_back(conn);
}

void releaseActiveConn(unsigned slot, const clientConnection* conn) {
  slotState& state = slotTable[slot];
  std::lock_guard lock(state.connLock);
  // Sessions that are gone without releasing themselves go too.
  std::erase_if(state.activeConns, [conn](const std::weak_ptr<clientConnection>& registered) {
    auto alive = registered.lock();
    return !alive || alive.get() == conn;
  });
}

void closeActiveConn(unsigned slot) {
  slotState& state = slotTable[slot];
  std::lock_guard lock(state.connLock);
  for (const auto& registered : state.activeConns)
    if (auto conn = registered.lock()) conn->close();
}

}  // namespace kavrin
