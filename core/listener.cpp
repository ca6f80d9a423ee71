#include "core/listener.hpp"

#include "core/adopt_socket.hpp"
#include "core/ready_wait.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kavrin {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

error_code openListener(tcp::acceptor& listener, const tcp::endpoint& at,
                        const std::function<void(tcp::acceptor&)>& prepare) {
  error_code ec;
  listener.open(at.protocol(), ec);
  if (ec) return ec;
  if (at.protocol() == tcp::v6()) {
    // Where this is refused the listener serves IPv6 alone.
    error_code ignored;
    listener.set_option(asio::ip::v6_only(false), ignored);
  }
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ec;
  if (prepare) prepare(listener);
  listener.bind(at, ec);
  if (ec) return ec;
  listener.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

namespace {

// Whether an accept error leaves the listener usable.
bool isTransientAcceptError(const error_code& ec) {
  namespace error = asio::error;
  return !(ec == error::operation_aborted || ec == error::bad_descriptor || ec == error::invalid_argument ||
           ec == error::not_socket || ec == error::operation_not_supported);
}

// Waits out a passing accept failure before the next try: 5 ms, doubling to 1 s. Retrying at once
// would spin while the descriptor table is full. Only a second without failures brings the wait
// back to 5 ms: a starved process accepts a connection now and then and loses it at once, and such
// a success says nothing about the next accept.
class acceptBackoff {
 public:
  explicit acceptBackoff(const asio::any_io_executor& executor) : timer_(executor) {}

  // Schedules retry and returns how long it waits.
  template <class Retry>
  std::chrono::milliseconds wait(Retry retry) {
    auto now = clock::now();
    if (now - lastRetry_ > longest) next_ = first;
    std::chrono::milliseconds delay = next_;
    next_ = std::min(next_ * 2, longest);
    lastRetry_ = now + delay;
    timer_.expires_after(delay);
    timer_.async_wait([retry = std::move(retry)](const error_code&) { retry(); });
    return delay;
  }

 private:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds first{5};
  static constexpr std::chrono::milliseconds longest{1000};
  asio::steady_timer timer_;
  std::chrono::milliseconds next_ = first;
  clock::time_point lastRetry_;
};

// Held by its pending accept or back-off wait: it ends with the loop.
class connectionAcceptor : public std::enable_shared_from_this<connectionAcceptor> {
 public:
  connectionAcceptor(std::shared_ptr<tcp::acceptor> listener, acceptHandlers handlers)
      : listener_(std::move(listener)),
        loop_(reactorOf(listener_->get_executor())),
        handlers_(std::move(handlers)),
        backoff_(listener_->get_executor()) {
    error_code ec;
    listener_->non_blocking(true, ec);
    levelTriggered_ = !ec && watchListener(loop_, *listener_, true);
  }

  // Waits until the listener has a connection, then takes one with accept4: non-blocking from the
  // start, with its peer's address, and no accept that finds the queue empty. The loop reports the
  // listener again while more are queued: level-triggered, at every look; otherwise (Asio's own
  // registration) because each wait re-arms it.
  void acceptNext() {
    auto next = [self = shared_from_this()](error_code ec) {
      if (ec) return self->onAccepted(ec, tcp::socket(self->listener_->get_executor()));
      self->acceptOne();
    };
    if (levelTriggered_) return waitAfterWouldBlock(loop_, *listener_, tcp::acceptor::wait_read, std::move(next));
    listener_->async_wait(tcp::acceptor::wait_read, std::move(next));
  }

 private:
  void acceptOne() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
      fd = ::accept4(listener_->native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // Readiness without a connection (a peer that gave up while queued): wait again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) return acceptNext();
      return onAccepted(error_code(errno, boost::system::system_category()), tcp::socket(listener_->get_executor()));
    }
    size_t size = std::min<size_t>(length, peer_.capacity());
    std::memcpy(peer_.data(), &peer, size);
    peer_.resize(size);
    error_code ec;
    tcp::socket socket = adoptSocket(loop_, listener_->get_executor(), peer_.protocol(), fd, ec, EPOLLRDHUP);
    onAccepted(ec, std::move(socket));
  }

  void onAccepted(error_code ec, tcp::socket socket) {
    if (ec) {
      // A connection that could not be taken (out of descriptors) stays queued, and so do those behind
      // it: the loop must not hear of them at every turn while the slot waits, nor after it stops.
      if (levelTriggered_ && listener_->is_open()) levelTriggered_ = watchListener(loop_, *listener_, false);
      if (!isTransientAcceptError(ec) || !listener_->is_open()) return handlers_.failed(ec, std::nullopt);
      auto delay = backoff_.wait([self = shared_from_this()] {
        if (self->levelTriggered_) self->levelTriggered_ = watchListener(self->loop_, *self->listener_, true);
        self->acceptNext();
      });
      return handlers_.failed(ec, delay);
    }
    handlers_.accepted(std::move(socket), peer_);
    acceptNext();
  }

  std::shared_ptr<tcp::acceptor> listener_;
  reactor& loop_;
  acceptHandlers handlers_;
  acceptBackoff backoff_;
  tcp::endpoint peer_;  // filled in by each accept
  bool levelTriggered_ = false;  // registered by watchListener
};

}  // namespace

void acceptConnections(std::shared_ptr<tcp::acceptor> listener, acceptHandlers handlers) {
  std::make_shared<connectionAcceptor>(std::move(listener), std::move(handlers))->acceptNext();
}

}  // namespace kavrin
