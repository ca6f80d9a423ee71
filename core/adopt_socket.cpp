#include "core/adopt_socket.hpp"

#include <unistd.h>

#include <boost/asio/detail/socket_ops.hpp>

namespace kavrin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Asio keeps its view of a descriptor in the socket's implementation, reachable from a subclass.
// The flags below are those of Asio's reactive (epoll) sockets, as Boost 1.81 has them; another
// backend keeps other state, so it is refused here rather than guessed at.
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || defined(BOOST_ASIO_WINDOWS)
#error "adoptSocket knows only Asio's reactive sockets"
#endif
struct ownedSocket : tcp::socket {
  using tcp::socket::basic_stream_socket;
  void markFresh() {
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
  }
};

}  // namespace

tcp::socket adoptSocket(const asio::any_io_executor& executor, const tcp& protocol, int fd,
                        boost::system::error_code& ec) {
  ownedSocket socket(executor);
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return tcp::socket(executor);
  }
  socket.markFresh();
  return tcp::socket(std::move(static_cast<tcp::socket&>(socket)));
}

}  // namespace kavrin
