#pragma once
// A TCP listener: its socket opened, bound and listening, and its accept loop. Network loop only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace kavrin {

// Opens listener on `at` with SO_REUSEADDR, binds and listens. An IPv6 listener takes IPv4 too
// where the system allows it (one dual-stack socket). prepare, if given, sets further options on
// the socket before it is bound. On failure the listener is left as the failing step found it:
// still closed when the socket itself could not be made.
boost::system::error_code openListener(boost::asio::ip::tcp::acceptor& listener,
                                       const boost::asio::ip::tcp::endpoint& at,
                                       const std::function<void(boost::asio::ip::tcp::acceptor&)>& prepare = {});

struct acceptHandlers {
  // Each accepted connection, with its peer's address.
  std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint& peer)> accepted;
  // Each failed accept, with the wait before the next try, or with nothing when the loop ends.
  std::function<void(const boost::system::error_code&, std::optional<std::chrono::milliseconds> retryIn)> failed;
};

// Accepts on listener until it is closed or breaks. A passing failure (out of descriptors or
// memory, an aborted handshake) is retried after a back-off.
void acceptWithBackOff(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener, acceptHandlers handlers);

}  // namespace kavrin
