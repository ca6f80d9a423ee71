#include "core/adopt_socket.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>
#include <type_traits>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/version.hpp>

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

#if BOOST_VERSION == 108100
namespace {

namespace ad = asio::detail;

// Two private members of Asio's epoll reactor, reached the one way C++ allows: a pointer to a
// member named in an explicit instantiation, where access is not checked. The reactor's record of
// a descriptor: the events it registers, and (in its operation base) the readiness it last read.
using descriptorState = std::remove_pointer_t<ad::epoll_reactor::per_descriptor_data>;

template <class tag, typename tag::type member>
struct reach {
  friend typename tag::type get(tag) { return member; }
};

struct registeredEvents {
  using type = std::uint32_t descriptorState::*;
  friend type get(registeredEvents);
};
template struct reach<registeredEvents, &ad::epoll_reactor::descriptor_state::registered_events_>;

struct lastReadiness {
  using type = unsigned int ad::scheduler_operation::*;
  friend type get(lastReadiness);
};
template struct reach<lastReadiness, &ad::scheduler_operation::task_result_>;

descriptorState* stateOf(tcp::socket& socket) { return asioSocketAccess::implementation(socket).reactor_data_; }

}  // namespace

void askForPeerEnd(tcp::socket& socket) {
  if (descriptorState* state = stateOf(socket)) state->*get(registeredEvents{}) |= EPOLLRDHUP;
}

bool peerEndRegistered(tcp::socket& socket) {
  descriptorState* state = stateOf(socket);
  return state && (state->*get(registeredEvents{}) & EPOLLRDHUP);
}

bool peerEndReported(tcp::socket& socket) {
  descriptorState* state = stateOf(socket);
  // The record's operation base is a private one: a C-style cast is the conversion allowed to it.
  if (!state) return true;
  unsigned int readiness = ((ad::scheduler_operation*)state)->*get(lastReadiness{});
  return readiness & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
}
#else
void askForPeerEnd(tcp::socket&) {}
bool peerEndRegistered(tcp::socket&) { return false; }
bool peerEndReported(tcp::socket&) { return true; }
#endif

}  // namespace kavrin
