/*
 * Keeps the state of the slots in one global array, which sessions, target switches and reports
 * reach through these functions. Each slot lists its open sessions as raw pointers that closing
 * and reporting call through, so a session must be released before it is destroyed. Storing a
 * target leaves open sessions running; closing them is a separate call.
 */
#include "core/slot_table.hpp"

#include <vector>


namespace kavrin {

std::array<slotState, slotCount> slotTable;

poolTarget getTarget(unsigned slot) { return slotTable[slot].target; }

void setTarget(int slot, std::string address, bool useTLS, std::string pin) {
  if (static_cast<unsigned>(slot) >= slotCount) return;
  slotTable[static_cast<unsigned>(slot)].target = poolTarget{std::move(address), useTLS, std::move(pin)};
}

std::array<poolTarget, slotCount> targetsNow() {
  std::array<poolTarget, slotCount> targets;
  for (unsigned slot = 0; slot < slotCount; ++slot) targets[slot] = slotTable[slot].target;
  return targets;
}

void registerActiveConn(unsigned slot, slotSession* session) { slotTable[slot].sessions.push_back(session); }

// Compares pointers without following them and keeps the others in start order, which
// describeSlots relies on.
void releaseActiveConn(unsigned slot, const slotSession* session) { std::erase(slotTable[slot].sessions, session); }

void closeActiveConn(unsigned slot) {
  // A session's close only starts its end, so the list does not change under this loop.
  for (slotSession* session : slotTable[slot].sessions) session->close();
}

std::vector<slotReport> describeSlots(size_t detailed) {
  std::vector<slotReport> reports(slotCount);
  for (unsigned slot = 0; slot < slotCount; ++slot) {
    slotState& state = slotTable[slot];
    slotReport& report = reports[slot];
    report.slot = slot;
    report.listen = std::string(slotListenHost) + ":" + std::to_string(slotBasePort + slot);
    report.target = state.target;
    report.counters = state.counters;
    // Ended sessions give the starting sum: 500 bytes here plus open sessions of 20 and 30 report
    // 550.
    report.bytesToPool = state.counters.endedBytesToPool;
    report.bytesToMiner = state.counters.endedBytesToMiner;
    for (auto session = state.sessions.rbegin(); session != state.sessions.rend(); ++session) {
      // A dialling session uses up no detailed place: with detailed at 1, a dialling newest
      // session is skipped and the next relaying one is detailed.
      std::optional<sessionReport> described = (*session)->describe(report.sessions.size() < detailed);
      if (!described) continue;
      ++report.sessionsOpen;
      report.bytesToPool += described->bytesToPool;
      report.bytesToMiner += described->bytesToMiner;
      if (report.sessions.size() < detailed) report.sessions.push_back(std::move(*described));
    }
  }
  return reports;
}

}  // namespace kavrin
