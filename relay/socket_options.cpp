#include "relay/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/fixed_values.hpp"

namespace kavrin {

void tuneRelaySocket(int fd) {
  int on = 1;
  int idle = static_cast<int>(keepAliveIdle.count());
  int interval = static_cast<int>(keepAliveInterval.count());
  int probes = keepAliveProbes;
  unsigned userTimeout = static_cast<unsigned>(deadPeerTimeout.count());
  // Keep-alive is the only way a silent, dead peer is noticed: the relay sets no time-outs. The
  // kernel stops probing while data waits for an acknowledgement; the user time-out then ends the
  // connection as late as the probes would have.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

}  // namespace kavrin
