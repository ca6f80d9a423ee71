#include "relay/slot_table.hpp"

#include <algorithm>
#include <cassert>

#include <boost/asio/post.hpp>

namespace kavrin {

void slotState::closeEverySession() {
  // A session's close only starts its end, so the list does not change under this loop.
  for (slotSession* session : sessions) {
    session->closing = true;
    session->close();
  }
}

size_t slotState::liveSessions() const {
  return static_cast<size_t>(std::count_if(sessions.begin(), sessions.end(), [](const slotSession* s) { return !s->closing; }));
}

roomOutcome slotState::makeRoom() {
  if (liveSessions() < maxSessionsPerSlot) return roomOutcome::free;
  slotSession* silent = nullptr;   // the oldest that relays and has carried no byte
  slotSession* stalest = nullptr;  // the one whose last byte is the oldest
  bool dialling = false;
  // The list is in the order of starting: the first silent one found is the oldest.
  for (slotSession* session : sessions) {
    if (session->closing) continue;
    if (session->awaitingFirstByte) silent = silent ? silent : session;
    else if (!session->relaying) dialling = true;
    else if (session->lastActivity == 0) silent = silent ? silent : session;
    else if (!stalest || session->lastActivity < stalest->lastActivity) stalest = session;
  }
  // A session that has carried bytes goes only when every other one has too: a crowd still
  // dialling is about to be silent, and must not push out a miner that sends shares.
  slotSession* idlest = silent ? silent : dialling ? nullptr : stalest;
  if (!idlest) return roomOutcome::noneIdle;
  idlest->closing = true;
  idlest->close();
  return roomOutcome::madeRoom;
}

slotTable::slotTable(boost::asio::any_io_executor loop, poolMapWrite writePoolMap)
    : loop_(std::move(loop)), writePoolMap_(std::move(writePoolMap)) {
  for (unsigned slot = 0; slot < slotCount; ++slot) slots_[slot].number = slot;
}

slotState& slotTable::operator[](unsigned slot) {
  assert(slot < slotCount);
  return slots_[slot];
}

const slotState& slotTable::operator[](unsigned slot) const {
  assert(slot < slotCount);
  return slots_[slot];
}

std::array<poolTarget, slotCount> slotTable::targets() const {
  std::array<poolTarget, slotCount> all;
  for (unsigned slot = 0; slot < slotCount; ++slot) all[slot] = slots_[slot].target;
  return all;
}

void slotTable::setFirstTargets(const std::array<poolTarget, slotCount>& first) {
  for (unsigned slot = 0; slot < slotCount; ++slot) slots_[slot].target = first[slot];
}

void slotTable::switchTo(unsigned slot, poolTarget target, std::function<void()> answer) {
  slotState& state = (*this)[slot];
  state.target = std::move(target);
  // Sessions that start from here on dial the new pool; the write need not be waited for.
  state.closeEverySession();
  next_.any = true;
  if (answer) {
    ++state.answersUnwritten;
    next_.slots.push_back(slot);
    next_.answers.push_back(std::move(answer));
  }
  if (writing_ || scheduled_) return;
  scheduled_ = true;
  boost::asio::post(loop_, [this] {
    scheduled_ = false;
    writeNext();
  });
}

// One write at a time, with the targets as they stand when it starts: it covers every switch
// stored before it, and the switches of its batch are answered once it is done.
void slotTable::writeNext() {
  if (writing_ || !next_.any) return;
  writing_ = true;
  writePoolMap_(targets(), [this, batch = std::exchange(next_, {})] {
    for (unsigned slot : batch.slots) --slots_[slot].answersUnwritten;
    writing_ = false;
    for (const std::function<void()>& answer : batch.answers) answer();
    writeNext();
  });
}

std::vector<slotReport> slotTable::describe(size_t detailed) {
  std::vector<slotReport> reports(slotCount);
  for (unsigned slot = 0; slot < slotCount; ++slot) {
    slotState& state = slots_[slot];
    slotReport& report = reports[slot];
    report.slot = slot;
    report.listen = std::string(slotListenHost) + ":" + std::to_string(slotBasePort + slot);
    report.target = state.target;
    report.counters = state.counters;
    report.bytesToPool = state.counters.endedBytesToPool;
    report.bytesToMiner = state.counters.endedBytesToMiner;
    for (auto session = state.sessions.rbegin(); session != state.sessions.rend(); ++session) {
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
