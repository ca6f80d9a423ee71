#include "core/adopt_socket.hpp"

#include <unistd.h>

#include <boost/asio/detail/socket_ops.hpp>

namespace kavrin {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::socket adoptSocket(const asio::any_io_executor& executor, const tcp& protocol, int fd,
                        boost::system::error_code& ec) {
  tcp::socket socket(executor);
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return tcp::socket(executor);
  }
  namespace ops = asio::detail::socket_ops;
  auto& state = asioSocketAccess::implementation(socket).state_;
  state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
  return socket;
}

}  // namespace kavrin
