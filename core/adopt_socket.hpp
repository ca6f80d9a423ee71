#pragma once
// A TCP descriptor the daemon made itself (accept4 or socket with SOCK_NONBLOCK), handed to Asio
// without the system calls Asio would otherwise spend on it. Network loop only.
#include <cstdint>

#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kavrin {

// Asio's own record of a socket's descriptor: its state flags and its registration with the
// reactor, in the socket's implementation, which Asio offers no public way to reach; a member
// pointer taken in a subclass reaches it on any socket. The record is that of Asio's reactive
// (epoll) sockets as Boost 1.81 has it; another backend keeps other state, so it is refused here
// rather than guessed at.
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || defined(BOOST_ASIO_WINDOWS)
#error "only Asio's reactive sockets are known here"
#endif
struct asioSocketAccess : boost::asio::ip::tcp::socket {
  static auto& implementation(boost::asio::ip::tcp::socket& socket) {
    return (socket.*(&asioSocketAccess::impl_)).get_implementation();
  }
};
inline auto& asioImplementation(boost::asio::ip::tcp::socket& socket) { return asioSocketAccess::implementation(socket); }
// A listener's record is private to it: reached in adopt_socket.cpp (Boost 1.81 only).
boost::asio::detail::reactive_socket_service<boost::asio::ip::tcp>::implementation_type& asioImplementation(
    boost::asio::ip::tcp::acceptor& acceptor);

// Gives fd, already non-blocking and never a duplicate, to a new socket on executor; closes fd and
// returns the error when the loop cannot take it. Asio marks an assigned descriptor as possibly
// shared (so its close costs an epoll_ctl DEL first) and as blocking (so its first wait costs an
// FIONBIO ioctl); neither is true of a descriptor fresh from accept4 or socket. events are
// registered on top of Asio's own from the start (EPOLLOUT for a socket about to connect,
// EPOLLRDHUP to hear of the peer's end), where Asio would add them later with an epoll_ctl each.
// loop is the reactor of executor's context, looked up once by the caller.
boost::asio::ip::tcp::socket adoptSocket(boost::asio::detail::reactor& loop, const boost::asio::any_io_executor& executor,
                                         const boost::asio::ip::tcp& protocol, int fd,
                                         boost::system::error_code& ec, std::uint32_t events = 0);

// Registers listener with the loop level-triggered: the kernel reports it at every look while a
// connection is queued, so a wait for the next one needs no re-arm (Asio registers edge-triggered
// and re-arms with an epoll_ctl at every wait). accepting false takes reading out of the
// registration, edge-triggered, for a pause between accepts: a queued connection would otherwise
// wake the loop at every turn. false where this cannot be done (another Boost than 1.81, or the
// epoll_ctl failed): the listener's waits are then Asio's own, whose re-arm registers Asio's events.
// Network loop only.
bool watchListener(boost::asio::detail::reactor& loop, boost::asio::ip::tcp::acceptor& listener, bool accepting);

// Whether the loop's epoll registration of socket reports the peer's end (EPOLLRDHUP: adoptSocket
// with it), and whether the last readiness the loop read for it did (or an error, or urgent data,
// where a read stops short of the data behind it). Asio registers sockets without EPOLLRDHUP, so a
// FIN reads as plain EPOLLIN; with it, a read that came back short needs no re-arm to be sure the
// end is not lost: an end that came before the loop's last look at the socket shows in what it
// read then, and one that came later raises an event of its own (see relaySession::awaitLeg).
// Network loop only. With another Boost than 1.81 the registration is Asio's own and
// peerEndRegistered is always false.
bool peerEndRegistered(boost::asio::ip::tcp::socket& socket);
bool peerEndReported(boost::asio::ip::tcp::socket& socket);

// Whether the last readiness the loop read for socket, which is connecting, says its connect
// succeeded: writable, without an error or hang-up (a TCP socket whose handshake is under way
// reports neither). For a wait on a socket adopted here and woken since the connect began: the loop
// reads an event's readiness when it gets to it, and adoptSocket clears what a reused record held.
// false wherever that cannot be known (another Boost than 1.81).
bool connectedReported(boost::asio::ip::tcp::socket& socket);

// Whether the last readiness the loop read for socket shows anything a read would find: bytes, the
// peer's end, an error or urgent data. For a socket nothing has been read from yet. The kernel
// looks at a socket when it enters the epoll set (and queues an event if it is readable already)
// and again when the loop reads its events, so the readiness Asio keeps is what the socket held at
// the loop's last look (adoptSocket clears what a reused record held); whatever came since raises
// an event of its own. So where this is false, a read would find nothing, and a wait started now
// is woken by the next arrival. True wherever that cannot be known (another Boost than 1.81).
bool readReported(boost::asio::ip::tcp::socket& socket);

}  // namespace kavrin
