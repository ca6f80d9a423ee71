#include "relay/relay_session.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include <boost/asio/post.hpp>

#include "core/fixed_values.hpp"
#include "core/host_port.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "poolconfig/pool_url.hpp"
#include "relay/dial_errors.hpp"
#include "relay/pool_certificate.hpp"
#include "relay/daemon_report.hpp"
#include "relay/socket_options.hpp"

namespace kavrin {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Every session copies through this one buffer: bytes are read into it and written on at once, so
// it never holds anything between two turns of the loop. Only what a peer could not take yet is
// kept, by the session it belongs to.
char scratch[relayBufferSize];

enum class ioState { done, wantRead, wantWrite, failed };
struct ioResult {
  ioResult(ioState state, size_t bytes = 0, error_code error = {}) : state(state), bytes(bytes), error(error) {}
  ioState state;
  size_t bytes;
  error_code error;
};

ioResult tlsResult(SSL* tls, int result, size_t bytes) {
  if (result == 1) return {ioState::done, bytes};
  switch (SSL_get_error(tls, result)) {
    case SSL_ERROR_WANT_READ:
      return {ioState::wantRead};
    case SSL_ERROR_WANT_WRITE:
      return {ioState::wantWrite};
    default:
      return {ioState::failed, 0, tlsFailure(tls, result)};
  }
}

// A socket call that returned -1: retried once the socket is ready, unless it really failed.
ioResult socketFailure(ioState wouldBlock) {
  int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) return {wouldBlock};
  if (error == EINTR) return {ioState::done, 0};
  return {ioState::failed, 0, error_code(error, boost::system::system_category())};
}

}  // namespace

relaySession::relaySession(tcp::socket client, const tcp::endpoint& miner, slotState& slot,
                           std::shared_ptr<dialDeadlines> deadlines)
    : client_{std::move(client)},
      slot_(slot),
      upstream_{tcp::socket(client_.socket.get_executor())},
      deadlines_(std::move(deadlines)),
      miner_(miner) {}

relaySession::~relaySession() {
  deadlines_->remove(*this);
  slot_.leave(this);
}

void relaySession::close() {
  error_code ignored;
  client_.socket.close(ignored);
  // Both directions may be waiting on the pool's socket (a pool that neither reads nor sends): those
  // waits are ended too, so the session ends now rather than at the pool's next move. The socket
  // stays open for end()'s close_notify.
  if (phase_ == phase::relaying) upstream_.socket.cancel(ignored);
  // A session waiting for the miner's first byte is ended by that wait, now aborted.
  // A dial still under way goes no further towards the pool the slot has left. Its handler (the
  // dialer's answer, posted, or the handshake's aborted wait) ends the session.
  if (phase_ != phase::dialling) return;
  phase_ = phase::dialAbandoned;
  deadlines_->remove(*this);
  if (dialer_) dialer_->cancel();
  upstream_.socket.close(ignored);
}

std::optional<sessionReport> relaySession::describe(bool detailed) {
  if (phase_ != phase::relaying) return std::nullopt;
  sessionReport report;
  report.since = since_;
  report.bytesToPool = bytesToPool_;
  report.bytesToMiner = bytesToMiner_;
  // The totals need no more; /metrics asks for every session's bytes but one session's details.
  if (!detailed) return report;
  report.miner = miner_.address().to_string() + ":" + std::to_string(miner_.port());
  tcp_info info{};
  socklen_t size = sizeof info;
  // A short answer (an emulator that passes only an int through) leaves the round trip unknown.
  if (::getsockopt(upstream_.socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
      size >= offsetof(tcp_info, tcpi_rttvar) + sizeof info.tcpi_rttvar) {
    report.rttMicros = info.tcpi_rtt;
    report.rttVariationMicros = info.tcpi_rttvar;
  }
  if (upstream_.tls) report.tls = describeTls(upstream_.tls);
  return report;
}

void relaySession::start(bool afterFirstByte) {
  // The miner's socket has its no-delay and keep-alive settings from the slot's listener.
  slot_.join(this);
  ++slot_.counters.sessionsStarted;
  target_ = slot_.target;
  if (target_.address.empty()) {
    logEvent("Slot %u: no target configured, closing", slot_.number);
    recordFailedSession(slot_.counters, "no target configured", std::nullopt);
    return end();
  }
  if (!afterFirstByte) return startDial();
  phase_ = phase::awaitingMiner;
  awaitingFirstByte = true;
  awaitFirstByte();
}

// A miner speaks first (mining.subscribe): its bytes wait in the socket for the relay.
void relaySession::awaitFirstByte() {
  client_.socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (self->phase_ != phase::awaitingMiner) return;
    // Readable may mean gone: a connection that leaves without a byte costs the pool nothing.
    char first;
    ssize_t peeked = ec ? -1 : ::recv(self->client_.socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->awaitFirstByte();
    self->awaitingFirstByte = false;
    self->phase_ = phase::dialling;
    if (peeked <= 0) return self->end();
    self->startDial();
  });
}

void relaySession::startDial() {
  logEvent("Slot %u: connecting %s to %s", slot_.number, target_.useTLS ? "TLS" : "TCP", outsideText(target_.address).c_str());
  // A pin that cannot be honoured is never relayed without it, and never in plaintext.
  if (pinFault fault = checkPin(target_); fault != pinFault::none)
    return connectFailed(fault == pinFault::malformed ? dialError::malformedPin : dialError::pinWithoutTls);
  dial();
}

void relaySession::dial() {
  // Resolution, connect and the TLS handshake share one budget.
  auto deadline = std::chrono::steady_clock::now() + dialTimeout;
  deadlines_->add(*this, deadline);
  dialer_ = std::make_shared<poolDialer>(client_.socket.get_executor(), slot_);
  dialer_->start(target_.address, deadline, [self = shared_from_this()](error_code ec, tcp::socket socket) {
    self->onConnected(ec, std::move(socket));
  });
}

// What is under way is cancelled; its handler, which holds the session, then reports the time-out.
void relaySession::deadlineReached() {
  if (phase_ != phase::dialling) return;
  auto self = shared_from_this();
  phase_ = phase::dialTimedOut;
  if (dialer_) dialer_->cancel();
  error_code ignored;
  upstream_.socket.close(ignored);
}

void relaySession::onConnected(error_code ec, tcp::socket socket) {
  dialer_.reset();
  // A connection that was already on its way when a switch or the budget gave the dial up is
  // dropped here, unused.
  if (ec || phase_ != phase::dialling) return onDialed(ec);
  upstream_.socket = std::move(socket);
  tuneRelaySocket(upstream_.socket);
  if (!target_.useTLS) return onDialed(ec);
  startTls();
}

// The handshake runs on the connection that won the race, within what is left of the budget. A
// pool without a pin is verified by the trusted roots, read from disk (on the file thread) for the
// first dial that needs them.
void relaySession::startTls() {
  if (!target_.pin.empty()) return beginHandshake();
  whenTrustedRootsReady(client_.socket.get_executor(), [self = shared_from_this()](error_code ec) {
    // The budget may have run out meanwhile.
    if (ec || self->phase_ != phase::dialling) return self->onDialed(ec);
    self->beginHandshake();
  });
}

void relaySession::beginHandshake() {
  auto split = splitHostPort(target_.address);
  tlsCheck_.resumption = &slot_.lastTlsSession;
  tlsCheck_.address = target_.address;
  tlsCheck_.pin = parsePin(target_.pin);
  if (error_code tlsError = newTlsConnection(tls_, upstream_.socket.native_handle(), tlsCheck_,
                                             split ? split->host : std::string_view()))
    return onDialed(tlsError);
  upstream_.tls = tls_.get();
  handshake();
}

void relaySession::handshake() {
  ::ERR_clear_error();
  int result = SSL_connect(tls_.get());
  ioResult step = tlsResult(tls_.get(), result, 0);
  if (step.state == ioState::done || step.state == ioState::failed) return onDialed(step.error);
  auto wait = step.state == ioState::wantRead ? tcp::socket::wait_read : tcp::socket::wait_write;
  upstream_.socket.async_wait(wait, [self = shared_from_this()](error_code ec) {
    // A wait that was done before a switch or the budget closed the socket must not go on to the
    // descriptor's number, which may belong to another socket by now.
    if (ec || self->phase_ != phase::dialling) return self->onDialed(ec);
    self->handshake();
  });
}

void relaySession::onDialed(error_code ec) {
  deadlines_->remove(*this);
  // Given up for a switch: not a failure of the pool, and its kept TLS session stays good.
  if (phase_ == phase::dialAbandoned) {
    logEvent("Slot %u: dial to %s given up: the slot was switched", slot_.number, outsideText(target_.address).c_str());
    return end();
  }
  if (phase_ == phase::dialTimedOut) ec = asio::error::timed_out;
  if (ec) {
    if (!target_.useTLS) return connectFailed(ec);
    slot_.lastTlsSession.forget();
    return connectFailed(ec, isCertificateVerifyFailure(ec) ? certificateRefusal(tls_.get(), tlsCheck_) : "");
  }
  phase_ = phase::relaying;
  relaying = true;
  logEvent("Slot %u: connected to %s (TLS=%s)", slot_.number, outsideText(target_.address).c_str(), flagText(target_.useTLS));
  if (upstream_.tls) recordVerifiedCertificate(upstream_.tls, tlsCheck_, target_, slot_.counters);
  since_ = slot_.counters.lastConnectTime = wallClock::now();
  // From here on both legs are driven by readiness: a read or write that would block returns at
  // once and the session waits for the socket instead. A TLS leg must read first in any case:
  // OpenSSL may hold records the handshake brought along.
  pump(toUpstream_);
  pump(toClient_);
}

void relaySession::connectFailed(error_code ec, const std::string& detail) {
  // The error's text and what the pool presented are each cut where they are made.
  std::string why = outsideText(ec.message());
  if (!detail.empty()) why.append(": ").append(detail);
  logEvent("Slot %u: connect failed: %s", slot_.number, why.c_str());
  recordFailedSession(slot_.counters, why, classifyDialFailure(ec));
  end();
}

namespace {

// A TLS leg hands out one record per call: the records at hand are gathered into one write. What
// is known to come next is left in `next` (the socket is drained, or the stream has ended): the
// caller acts on it once the bytes are written.
ioResult readFrom(auto& side, char* data, size_t size, ioState& next) {
  next = ioState::done;
  if (side.tls) {
    size_t total = 0;
    for (;;) {
      ::ERR_clear_error();
      size_t bytes = 0;
      int result = SSL_read_ex(side.tls, data + total, size - total, &bytes);
      ioResult got = tlsResult(side.tls, result, bytes);
      if (got.state != ioState::done) {
        if (total == 0) return got;
        next = got.state;
        return {ioState::done, total};
      }
      total += got.bytes;
      if (total == size) return {ioState::done, total};
    }
  }
  ssize_t bytes = ::recv(side.socket.native_handle(), data, size, MSG_DONTWAIT);
  // A TCP read that returns less than asked for has emptied the receive queue, so the leg waits
  // rather than read again only to hear "would block". A FIN or a reset that came with the last
  // bytes is not lost: Asio's wait has the kernel look at the socket again, and an end is readable.
  if (bytes > 0 && static_cast<size_t>(bytes) < size) next = ioState::wantRead;
  if (bytes > 0) return {ioState::done, static_cast<size_t>(bytes)};
  if (bytes == 0) return {ioState::failed, 0, asio::error::eof};
  return socketFailure(ioState::wantRead);
}

ioResult writeTo(auto& side, const char* data, size_t size) {
  if (side.tls) {
    ::ERR_clear_error();
    size_t bytes = 0;
    int result = SSL_write_ex(side.tls, data, size, &bytes);
    return tlsResult(side.tls, result, bytes);
  }
  ssize_t bytes = ::send(side.socket.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (bytes >= 0) return {ioState::done, static_cast<size_t>(bytes)};
  return socketFailure(ioState::wantWrite);
}

}  // namespace

// One direction: read what has arrived, write it on at once; bytes go on as they come. What the
// other leg cannot take yet is kept, and reading stops until it has gone.
void relaySession::pump(direction& way) {
  if (phase_ == phase::ended) return;
  // A switch closed the miner's socket after this turn was queued: the session is over, whatever the
  // pool does (a wait on the pool's socket started now would not be cancelled).
  if (!client_.socket.is_open()) return end();
  if (!flushPending(way)) return;
  for (int reads = 0; reads < readsPerTurn; ++reads) {
    ioState next;
    ioResult got = readFrom(*way.from, scratch, relayBufferSize, next);
    if (got.state == ioState::failed) return end();
    if (got.state != ioState::done) return awaitLeg(*way.from, got.state == ioState::wantWrite, way);
    if (got.bytes > 0) markActive();
    size_t written = 0;
    while (written < got.bytes) {
      ioResult put = writeTo(*way.to, scratch + written, got.bytes - written);
      if (put.state == ioState::failed) return end();
      if (put.state == ioState::done) {
        written += put.bytes;
        *way.relayed += put.bytes;
        continue;
      }
      size_t rest = got.bytes - written;
      way.pending = std::make_unique_for_overwrite<char[]>(rest);
      std::memcpy(way.pending.get(), scratch + written, rest);
      way.pendingBegin = 0;
      way.pendingEnd = rest;
      return awaitLeg(*way.to, put.state == ioState::wantWrite, way);
    }
    // The end of a TLS stream read together with its last bytes: those went out first.
    if (next == ioState::failed) return end();
    // A TLS leg knows what comes next from a read that would block; a plain one from a short read.
    if (next != ioState::done) return awaitLeg(*way.from, next == ioState::wantWrite, way);
  }
  asio::post(client_.socket.get_executor(), [self = shared_from_this(), &way] { self->pump(way); });
}

// Writes out what a direction holds back; false while some of it still waits (or the session ended).
bool relaySession::flushPending(direction& way) {
  while (way.pendingBegin < way.pendingEnd) {
    ioResult put = writeTo(*way.to, way.pending.get() + way.pendingBegin, way.pendingEnd - way.pendingBegin);
    if (put.state == ioState::failed) {
      end();
      return false;
    }
    if (put.state != ioState::done) {
      awaitLeg(*way.to, put.state == ioState::wantWrite, way);
      return false;
    }
    way.pendingBegin += put.bytes;
    *way.relayed += put.bytes;
  }
  way.pending.reset();
  way.pendingBegin = way.pendingEnd = 0;
  return true;
}

void relaySession::awaitLeg(leg& side, bool writable, direction& way) {
  // OpenSSL keeps a record buffer (16 KiB) from the read that found the socket empty: give it back
  // while the leg waits. Buffers that still hold part of a record are kept.
  if (side.tls) SSL_free_buffers(side.tls);
  side.socket.async_wait(writable ? tcp::socket::wait_write : tcp::socket::wait_read,
                         [self = shared_from_this(), &way](error_code ec) {
                           if (ec) return self->end();
                           self->pump(way);
                         });
}

// The first end of either direction ends the whole session; no half-close is passed on. A session
// that never relayed has logged why it ends already.
void relaySession::end() {
  if (phase_ == phase::ended) return;
  if (phase_ == phase::relaying) {
    logEvent("Slot %u: session ended for %s", slot_.number, outsideText(target_.address).c_str());
    if (upstream_.tls && !tlsFailedFatally(upstream_.tls)) {
      // A close_notify, sent if the socket takes it at once: the pool learns the end was meant, and
      // OpenSSL keeps the session resumable (it drops sessions of connections that just stop).
      ::ERR_clear_error();
      SSL_shutdown(upstream_.tls);
    }
  }
  if (phase_ == phase::relaying) {
    slotCounters& counters = slot_.counters;
    counters.endedBytesToPool += bytesToPool_;
    counters.endedBytesToMiner += bytesToMiner_;
  }
  phase_ = phase::ended;
  error_code ignored;
  upstream_.socket.close(ignored);
  slot_.leave(this);
  client_.socket.close(ignored);
}

}  // namespace kavrin
