#pragma once
// The accept loop of one slot, on the network loop.
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace kavrin {

struct slotState;

// Accepts miners on the slot's listener and starts a relay session for each. Every failed accept is
// logged; a passing one is retried after a back-off, a closed or broken listener ends the loop and
// then onEnd runs.
void acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener, slotState& slot,
                std::function<void()> onEnd = {});

}  // namespace kavrin
