#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace kavrin {

// TCP_NODELAY, keep-alive (15 s idle, 15 s interval, 9 probes) and a user time-out of as long (150 s,
// for data left unacknowledged) on a relayed leg; failures ignored.
void tuneRelaySocket(int fd);
inline void tuneRelaySocket(boost::asio::ip::tcp::socket& socket) { tuneRelaySocket(socket.native_handle()); }

}  // namespace kavrin
