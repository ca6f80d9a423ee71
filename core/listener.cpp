#include "core/listener.hpp"

#include <algorithm>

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
      : listener_(std::move(listener)), handlers_(std::move(handlers)), backoff_(listener_->get_executor()) {}

  // Asio tries the accept at once and waits only when nothing is queued, so a burst of connections
  // is taken one after another without a wait in between.
  void acceptNext() {
    listener_->async_accept(peer_, [self = shared_from_this()](error_code ec, tcp::socket socket) {
      self->onAccepted(ec, std::move(socket));
    });
  }

 private:
  void onAccepted(error_code ec, tcp::socket socket) {
    if (ec) {
      if (!isTransientAcceptError(ec) || !listener_->is_open()) return handlers_.failed(ec, std::nullopt);
      auto delay = backoff_.wait([self = shared_from_this()] { self->acceptNext(); });
      return handlers_.failed(ec, delay);
    }
    handlers_.accepted(std::move(socket), peer_);
    acceptNext();
  }

  std::shared_ptr<tcp::acceptor> listener_;
  acceptHandlers handlers_;
  acceptBackoff backoff_;
  tcp::endpoint peer_;  // filled in by each accept
};

}  // namespace

void acceptWithBackOff(std::shared_ptr<tcp::acceptor> listener, acceptHandlers handlers) {
  std::make_shared<connectionAcceptor>(std::move(listener), std::move(handlers))->acceptNext();
}

}  // namespace kavrin
