#include "relay/accept_loop.hpp"

#include "core/listener.hpp"
#include "core/log.hpp"
#include "relay/relay_session.hpp"
#include "relay/slot_crowd.hpp"

namespace kavrin {

using boost::asio::ip::tcp;
using boost::system::error_code;

void acceptLoop(std::shared_ptr<tcp::acceptor> listener, slotState& slot, std::function<void()> onEnd) {
  acceptHandlers handlers;
  auto deadlines = std::make_shared<dialDeadlines>(listener->get_executor());
  auto crowd = std::make_shared<slotCrowd>(listener->get_executor(), slot.number);
  handlers.accepted = [&slot, deadlines, crowd](tcp::socket client, const tcp::endpoint& peer) {
    // The lines of the connection and of its start (its pool, or why there is none) in one write.
    logBatch lines;
    logEvent("Slot %u: connection from %s:%u", slot.number, peer.address().to_string().c_str(), peer.port());
    roomOutcome room = slot.makeRoom();
    crowd->note(room);
    // Dropping the socket closes it: the newcomer never reaches the pool.
    if (room == roomOutcome::noneIdle) return;
    // A crowded slot dials for a newcomer only once it speaks: a crowd that never does costs the
    // pool no connection at all, while a miner, which speaks first, is dialled for at its first byte.
    bool crowded = room == roomOutcome::madeRoom || slot.liveSessions() >= crowdedSlotSessions;
    std::make_shared<relaySession>(std::move(client), peer, slot, deadlines)->start(crowded);
  };
  handlers.failed = [number = slot.number, onEnd = std::move(onEnd)](const error_code& ec,
                                                                     std::optional<std::chrono::milliseconds> retryIn) {
    logEvent("Slot %u accept error: %s", number, ec.message().c_str());
    if (!retryIn && onEnd) onEnd();
  };
  acceptWithBackOff(std::move(listener), std::move(handlers));
}

}  // namespace kavrin
