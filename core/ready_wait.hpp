#pragma once
// Waiting for a socket that the caller knows to be empty or full: a read or write on it has just said
// it would block, or the loop's last look at it found nothing to read (see readReported), or it is
// a listener registered level-triggered. Network loop only: the operation is touched once more
// after the reactor has it.
//
// Asio re-arms the descriptor with epoll_ctl(EPOLL_CTL_MOD) on an async_wait that finds no wait of
// its kind queued on the socket: its wait cannot know whether the socket became ready while nobody
// waited, and the re-arm makes the kernel look again. The caller here does know: on this same
// thread, just before, the socket said it had nothing (or no room), so whatever arrives (or drains)
// next raises a new edge-triggered event, and that event finds this wait queued. A TCP read that
// merely came back short is no such proof by itself: it may have taken the peer's FIN, or left a
// reset or urgent data behind, and none of those is signalled again. relaySession::awaitLeg says
// when the loop's last look at the socket rules them out.
//
// The wait is started the way Asio starts its own reads and writes, which never re-arm for reading
// (a write re-arms once, to add EPOLLOUT): the reactor first asks the operation whether it is done
// already, and this one answers "not yet" without a system call when asked at the start, and
// "ready" when asked after an event. The operation is Asio's reactive_wait_op with that one answer
// changed. It relies on Asio's reactor as Boost 1.81 has it; with another Boost the wait is Asio's
// own async_wait (look again on an upgrade).
#include <cstddef>
#include <utility>

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>

#include "core/adopt_socket.hpp"

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "waitAfterWouldBlock knows only Asio's epoll reactor"
#endif

namespace kavrin {

namespace readyWait {

namespace ad = boost::asio::detail;

template <typename Handler, typename IoExecutor>
class waitOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(waitOp);

  waitOp(Handler& handler, const IoExecutor& ioExecutor)
      : reactor_op(boost::system::error_code(), &waitOp::perform, &waitOp::complete),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor) {}

  // True only while the reactor is starting the operation.
  bool starting = true;

 private:
  static status perform(reactor_op* base) { return static_cast<waitOp*>(base)->starting ? not_done : done; }

  // As Asio's own wait: the handler is moved out and the operation's memory freed before the upcall.
  static void complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    waitOp* o = static_cast<waitOp*>(base);
    ptr p = {ad::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    ad::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = ad::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

}  // namespace readyWait

using reactor = boost::asio::detail::reactor;

// The reactor of the context an executor runs on: looked up once by each owner of sockets.
inline reactor& reactorOf(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<reactor>(boost::asio::query(executor, boost::asio::execution::context));
}

// Calls handler(error_code) once socket (a TCP socket or listener) is readable (wait_read) or
// writable (wait_write), or with operation_aborted once it is closed. Only right after a read or
// write on socket would have blocked (EAGAIN, or OpenSSL's WANT_READ/WANT_WRITE, which follow one),
// for reading where readReported is false, or on a listener registered level-triggered
// (watchListener); any other wait is socket.async_wait's.
// A socket Asio does not know as non-blocking gets socket.async_wait.
template <typename IoObject, typename Handler>
void waitAfterWouldBlock(reactor& loop, IoObject& socket, boost::asio::socket_base::wait_type what, Handler&& handler) {
#if BOOST_VERSION == 108100
  namespace ad = boost::asio::detail;
  using handlerType = std::decay_t<Handler>;
  using opType = readyWait::waitOp<handlerType, typename IoObject::executor_type>;
  auto& impl = asioImplementation(socket);
  if ((impl.state_ & ad::socket_ops::non_blocking) && what != boost::asio::socket_base::wait_error) {
    handlerType own(std::forward<Handler>(handler));
    typename opType::ptr p = {ad::addressof(own), opType::ptr::allocate(own), nullptr};
    p.p = new (p.v) opType(own, socket.get_executor());
    opType* op = p.p;
    int type = what == boost::asio::socket_base::wait_write ? reactor::write_op : reactor::read_op;
    loop.start_op(type, impl.socket_, impl.reactor_data_, op, false, true);
    // Queued (or, on a closed socket, posted with its error): either way it runs later, on this thread.
    op->starting = false;
    p.v = p.p = nullptr;
    return;
  }
#endif
  (void)loop;
  socket.async_wait(what, std::forward<Handler>(handler));
}

}  // namespace kavrin
