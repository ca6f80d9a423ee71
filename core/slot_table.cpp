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
  state.activeConn = conn;
}

void releaseActiveConn(unsigned slot, const clientConnection* conn) {
  slotState& state = slotTable[slot];
  std::lock_guard lock(state.connLock);
  if (state.activeConn.lock().get() == conn) state.activeConn.reset();
}

void closeActiveConn(unsigned slot) {
  slotState& state = slotTable[slot];
  std::lock_guard lock(state.connLock);
  if (auto conn = state.activeConn.lock()) conn->close();
}

}  // namespace kavrin
