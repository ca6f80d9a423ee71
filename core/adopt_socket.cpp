#include "core/adopt_socket.hpp"

#include <unistd.h>

#include <boost/asio/detail/socket_ops.hpp>

namespace kavrin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Asio keeps its view of a descriptor in the socket's implementation, reachable from a subclass.
// The flags below are Asio's own (socket_ops): with BOOST_ASIO_HAS_IO_URING or on Windows this
// would not compile, which is where it must be looked at again.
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
