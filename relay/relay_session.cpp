#include "relay/relay_session.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/fixed_values.hpp"
#include "core/host_port.hpp"
#include "core/log.hpp"
#include "relay/socket_options.hpp"
#include "relay/tls_client.hpp"

namespace kavrin {

namespace asio = boost::asio;
using boost::system::error_code;

relaySession::relaySession(tcp::socket client, unsigned slot)
    : client_(std::move(client)),
      slot_(slot),
      upstream_(client_.get_executor()),
      resolver_(client_.get_executor()),
      dialTimer_(client_.get_executor()) {}

void relaySession::close() {
  // Called by the watcher on the file thread too: an Asio socket must only be touched from the loop
  // that runs it, so the close is posted there.
  asio::post(client_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->client_.close(ignored);
  });
}

void relaySession::start() {
  registerActiveConn(slot_, shared_from_this());
  tuneRelaySocket(client_);
  target_ = getTarget(slot_);
  if (target_.address.empty()) {
    logEvent("Slot %u: no target configured, closing", slot_);
    teardown();
    return;
  }
  logEvent("Slot %u: connecting %s to %s", slot_, target_.useTLS ? "TLS" : "TCP", target_.address.c_str());
  dial();
}

void relaySession::dial() {
  auto split = splitHostPort(target_.address);
  if (!split) return connectFailed(asio::error::invalid_argument);
  if (target_.useTLS) {
    tls_.emplace(client_.get_executor(), tlsClientContext());
    if (error_code ec = prepareTlsStream(*tls_, split->host)) return connectFailed(ec);
  }

  // Resolution, connect and the TLS handshake share one budget.
  dialTimer_.expires_after(dialTimeout);
  dialTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || !self->dialing_) return;
    self->dialTimedOut_ = true;
    self->resolver_.cancel();
    error_code ignored;
    self->upstreamSocket().close(ignored);
  });

  // A literal address needs no trip through the resolver's thread.
  error_code parseError;
  std::string host(split->host), port(split->port);
  auto literal = asio::ip::make_address(host, parseError);
  char* end = nullptr;
  unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (!parseError && !port.empty() && *end == '\0' && number <= 65535) {
    tcp::endpoint endpoint(literal, static_cast<unsigned short>(number));
    connectTo(tcp::resolver::results_type::create(endpoint, host, port));
    return;
  }
  resolver_.async_resolve(host, port, [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
    if (ec) return self->onDialed(ec);
    self->connectTo(results);
  });
}

void relaySession::connectTo(const tcp::resolver::results_type& endpoints) {
  if (dialTimedOut_) return onDialed(asio::error::operation_aborted);
  // Opened here so that a full descriptor table is reported as such: the range connect would turn
  // a socket it could not open into "Operation canceled".
  if (endpoints.empty()) return onDialed(asio::error::host_not_found);
  error_code openError;
  upstreamSocket().open(endpoints.begin()->endpoint().protocol(), openError);
  if (openError) return onDialed(openError);
  asio::async_connect(upstreamSocket(), endpoints, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
    if (ec || !self->tls_) return self->onDialed(ec);
    tuneRelaySocket(self->upstreamSocket());
    self->tls_->async_handshake(asio::ssl::stream_base::client,
                                [self](error_code handshakeError) { self->onDialed(handshakeError); });
  });
}

void relaySession::onDialed(error_code ec) {
  if (dialTimedOut_) ec = asio::error::timed_out;
  dialing_ = false;
  dialTimer_.cancel();
  if (ec) return connectFailed(ec);
  if (!tls_) tuneRelaySocket(upstream_);
  logEvent("Slot %u: connected to %s (TLS=%s)", slot_, target_.address.c_str(), flagText(target_.useTLS));
  startCopying();
}

void relaySession::connectFailed(error_code ec) {
  logEvent("Slot %u: connect failed: %s", slot_, ec.message().c_str());
  error_code ignored;
  upstreamSocket().close(ignored);
  teardown();
}

void relaySession::startCopying() {
  buffers_ = std::make_unique<std::array<char, 2 * copyBufferSize>>();
  char* toUpstream = buffers_->data();
  char* toClient = toUpstream + copyBufferSize;
  if (tls_) {
    copy(client_, *tls_, toUpstream);
    copy(*tls_, client_, toClient);
  } else {
    copy(client_, upstream_, toUpstream);
    copy(upstream_, client_, toClient);
  }
}

// One direction: everything read is written out before the next read, so bytes go on as they come.
template <class From, class To>
void relaySession::copy(From& from, To& to, char* buffer) {
  from.async_read_some(asio::buffer(buffer, copyBufferSize),
                       [self = shared_from_this(), &from, &to, buffer](error_code ec, size_t length) {
                         if (ec || self->ended_) return self->end();
                         asio::async_write(to, asio::buffer(buffer, length),
                                           [self, &from, &to, buffer](error_code writeError, size_t) {
                                             if (writeError || self->ended_) return self->end();
                                             self->copy(from, to, buffer);
                                           });
                       });
}

// The first end of either direction ends the whole session; no half-close is passed on.
void relaySession::end() {
  if (ended_) return;
  ended_ = true;
  logEvent("Slot %u: session ended for %s", slot_, target_.address.c_str());
  error_code ignored;
  upstreamSocket().close(ignored);
  teardown();
}

void relaySession::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  releaseActiveConn(slot_, this);
  error_code ignored;
  client_.close(ignored);
}

}  // namespace kavrin
