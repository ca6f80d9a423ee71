#pragma once
// A TCP descriptor the daemon made itself (accept4 or socket with SOCK_NONBLOCK), handed to Asio
// without the system calls Asio would otherwise spend on it. Network loop only.
#include <boost/asio/ip/tcp.hpp>

namespace kavrin {

// Gives fd, already non-blocking and never a duplicate, to a new socket on executor; closes fd and
// returns the error when the loop cannot take it. Asio marks an assigned descriptor as possibly
// shared (so its close costs an epoll_ctl DEL first) and as blocking (so its first wait costs an
// FIONBIO ioctl); neither is true of a descriptor fresh from accept4 or socket.
boost::asio::ip::tcp::socket adoptSocket(const boost::asio::any_io_executor& executor,
                                         const boost::asio::ip::tcp& protocol, int fd,
                                         boost::system::error_code& ec);

}  // namespace kavrin
