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

#if BOOST_VERSION == 108100
namespace {

namespace ad = asio::detail;

// Private members of Asio's epoll reactor, reached the one way C++ allows: a pointer to a member
// named in an explicit instantiation, where access is not checked. The reactor's own epoll set and
// its pool of descriptor records; a record's descriptor, owner, state, the events it registers and
// (in its operation base) the readiness the reactor last read for it.
using epollReactor = ad::epoll_reactor;
using descriptorState = std::remove_pointer_t<epollReactor::per_descriptor_data>;

template <class tag, typename tag::type member>
struct reach {
  friend typename tag::type get(tag) { return member; }
};

#define KAVRIN_REACH(name, memberType, member)   \
  struct name {                                  \
    using type = memberType;                     \
    friend type get(name);                       \
  };                                             \
  template struct reach<name, &member>

KAVRIN_REACH(epollFd, int epollReactor::*, epollReactor::epoll_fd_);
KAVRIN_REACH(allocateState, descriptorState* (epollReactor::*)(), epollReactor::allocate_descriptor_state);
KAVRIN_REACH(stateReactor, epollReactor* descriptorState::*, epollReactor::descriptor_state::reactor_);
KAVRIN_REACH(stateDescriptor, int descriptorState::*, epollReactor::descriptor_state::descriptor_);
KAVRIN_REACH(stateShutdown, bool descriptorState::*, epollReactor::descriptor_state::shutdown_);
KAVRIN_REACH(stateTrySpeculative, bool (descriptorState::*)[epollReactor::max_ops],
             epollReactor::descriptor_state::try_speculative_);
KAVRIN_REACH(registeredEvents, std::uint32_t descriptorState::*, epollReactor::descriptor_state::registered_events_);
KAVRIN_REACH(lastReadiness, unsigned int ad::scheduler_operation::*, ad::scheduler_operation::task_result_);
using acceptorObjectType = ad::io_object_impl<ad::reactive_socket_service<tcp>, asio::any_io_executor>;
KAVRIN_REACH(acceptorObject, acceptorObjectType tcp::acceptor::*, tcp::acceptor::impl_);
#undef KAVRIN_REACH

descriptorState* stateOf(tcp::socket& socket) { return asioSocketAccess::implementation(socket).reactor_data_; }

// The readiness the loop last read for a record. The record's operation base is a private one: a
// C-style cast is the conversion allowed to it.
unsigned int& readinessOf(descriptorState* state) { return ((ad::scheduler_operation*)state)->*get(lastReadiness{}); }

// What Asio registers every descriptor for.
constexpr std::uint32_t asioEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;

}  // namespace

// Asio's register_descriptor, with the events asked for: it registers every descriptor for
// EPOLLIN|EPOLLPRI|EPOLLERR|EPOLLHUP, edge-triggered, and changes that with an epoll_ctl of its
// own at the first wait for writability. The record is set up as Asio's own, under no lock: the
// loop that owns the socket is the only thread that touches its reactor's records.
tcp::socket adoptSocket(epollReactor& reactor, const asio::any_io_executor& executor, const tcp& protocol, int fd,
                        boost::system::error_code& ec, std::uint32_t events) {
  namespace ops = ad::socket_ops;
  descriptorState* state = (reactor.*get(allocateState{}))();
  state->*get(stateReactor{}) = &reactor;
  state->*get(stateDescriptor{}) = fd;
  state->*get(stateShutdown{}) = false;
  for (bool& speculative : state->*get(stateTrySpeculative{})) speculative = true;
  // A record freed earlier in this turn of the loop may still have its old descriptor's event
  // queued behind this handler; with the readiness cleared, that event reports nothing to the new
  // socket's waits (the loop hands the record's readiness to them when it gets to it).
  readinessOf(state) = 0;
  epoll_event registration{};
  registration.events = asioEvents | events;
  registration.data.ptr = state;
  state->*get(registeredEvents{}) = registration.events;
  epollReactor::per_descriptor_data record = state;
  if (::epoll_ctl(reactor.*get(epollFd{}), EPOLL_CTL_ADD, fd, &registration) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    reactor.cleanup_descriptor_data(record);
    ::close(fd);
    return tcp::socket(executor);
  }
  tcp::socket socket(executor);
  auto& impl = asioSocketAccess::implementation(socket);
  impl.socket_ = fd;
  impl.state_ = static_cast<ops::state_type>(ops::stream_oriented | ops::internal_non_blocking);
  impl.reactor_data_ = record;
  impl.protocol_ = protocol;
  ec = {};
  return socket;
}

ad::reactive_socket_service<tcp>::implementation_type& asioImplementation(tcp::acceptor& acceptor) {
  return (acceptor.*get(acceptorObject{})).get_implementation();
}

bool watchListener(epollReactor& reactor, tcp::acceptor& listener, bool accepting) {
  descriptorState* state = asioImplementation(listener).reactor_data_;
  if (!state) return false;
  epoll_event registration{};
  registration.events = accepting ? EPOLLIN | EPOLLERR | EPOLLHUP : EPOLLERR | EPOLLHUP | EPOLLET;
  registration.data.ptr = state;
  if (::epoll_ctl(reactor.*get(epollFd{}), EPOLL_CTL_MOD, listener.native_handle(), &registration) != 0) {
    // Asio's own events, which its next wait's re-arm registers again.
    state->*get(registeredEvents{}) = asioEvents;
    return false;
  }
  state->*get(registeredEvents{}) = registration.events;
  return true;
}

bool peerEndRegistered(tcp::socket& socket) {
  descriptorState* state = stateOf(socket);
  return state && (state->*get(registeredEvents{}) & EPOLLRDHUP);
}

bool peerEndReported(tcp::socket& socket) {
  descriptorState* state = stateOf(socket);
  return !state || (readinessOf(state) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI));
}

bool connectedReported(tcp::socket& socket) {
  descriptorState* state = stateOf(socket);
  return state && (readinessOf(state) & EPOLLOUT) && !(readinessOf(state) & (EPOLLERR | EPOLLHUP));
}

bool readReported(tcp::socket& socket) {
  descriptorState* state = stateOf(socket);
  return !state || (readinessOf(state) & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI));
}
#else
tcp::socket adoptSocket(asio::detail::reactor&, const asio::any_io_executor& executor, const tcp& protocol, int fd,
                        boost::system::error_code& ec, std::uint32_t) {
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

bool watchListener(asio::detail::reactor&, tcp::acceptor&, bool) { return false; }
bool peerEndRegistered(tcp::socket&) { return false; }
bool peerEndReported(tcp::socket&) { return true; }
bool connectedReported(tcp::socket&) { return false; }
bool readReported(tcp::socket&) { return true; }
#endif

}  // namespace kavrin
