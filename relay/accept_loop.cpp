/*
 * Turns each connection accepted on a slot's listener into a started relay session. acceptLoop
 * itself only prepares two handlers and hands them to acceptConnections with the listener; the
 * sessions of one call share a single dialDeadlines, which the accepted handler keeps alive
 * between connections.
 */
#include "relay/accept_loop.hpp"

#include "core/host_port.hpp"
#include "core/listener.hpp"
#include "core/log.hpp"
#include "relay/relay_session.hpp"

namespace kavrin {

using boost::asio::ip::tcp;
using boost::system::error_code;

void acceptLoop(std::shared_ptr<tcp::acceptor> listener, unsigned slot, std::function<void()> onEnd) {
  acceptHandlers handlers;
  auto deadlines = std::make_shared<dialDeadlines>(listener->get_executor());
  reactor* loop = &reactorOf(listener->get_executor());
  handlers.accepted = [slot, deadlines, loop](tcp::socket client, const tcp::endpoint& peer) {
    // The lines of the connection and of its start (its pool, or why there is none) in one write.
    logBatch lines;
    std::array<char, 64> address;
    logEvent("Slot %u: connection from %s:%u", slot, addressText(peer.address(), address), peer.port());
    std::make_shared<relaySession>(std::move(client), peer, slot, deadlines, *loop)->start();
  };
  handlers.failed = [slot, onEnd = std::move(onEnd)](const error_code& ec, std::optional<std::chrono::milliseconds> retryIn) {
    logEvent("Slot %u accept error: %s", slot, ec.message().c_str());
    // Without retryIn the loop is over, so onEnd runs; with a delay the error is only logged.
    if (!retryIn && onEnd) onEnd();
  };
  acceptConnections(std::move(listener), std::move(handlers));
}

}  // namespace kavrin
