#include "relay/accept_loop.hpp"

#include "core/log.hpp"
#include "relay/relay_session.hpp"

namespace kavrin {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

class slotAcceptor : public std::enable_shared_from_this<slotAcceptor> {
 public:
  slotAcceptor(std::shared_ptr<tcp::acceptor> listener, unsigned slot, std::function<void()> onEnd)
      : listener_(std::move(listener)), slot_(slot), onEnd_(std::move(onEnd)), backoff_(listener_->get_executor()) {}

  void acceptNext() {
    listener_->async_accept(peer_, [self = shared_from_this()](error_code ec, tcp::socket client) {
      self->onAccepted(ec, std::move(client));
    });
  }

 private:
  void onAccepted(error_code ec, tcp::socket client) {
    if (ec) {
      logEvent("Slot %u accept error: %s", slot_, ec.message().c_str());
      if (!isTransientAcceptError(ec) || !listener_->is_open()) {
        if (onEnd_) onEnd_();
        return;
      }
      backoff_.wait([self = shared_from_this()] { self->acceptNext(); });
      return;
    }
    logEvent("Slot %u: connection from %s:%u", slot_, peer_.address().to_string().c_str(), peer_.port());
    std::make_shared<relaySession>(std::move(client), slot_)->start();
    acceptNext();
  }

  std::shared_ptr<tcp::acceptor> listener_;
  unsigned slot_;
  std::function<void()> onEnd_;
  acceptBackoff backoff_;
  tcp::endpoint peer_;  // filled in by each accept
};

}  // namespace

bool isTransientAcceptError(const error_code& ec) {
  namespace error = asio::error;
  return !(ec == error::operation_aborted || ec == error::bad_descriptor || ec == error::invalid_argument ||
           ec == error::not_socket || ec == error::operation_not_supported);
}

void acceptLoop(std::shared_ptr<tcp::acceptor> listener, unsigned slot, std::function<void()> onEnd) {
  std::make_shared<slotAcceptor>(std::move(listener), slot, std::move(onEnd))->acceptNext();
}

}  // namespace kavrin
