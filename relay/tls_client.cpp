#include "relay/tls_client.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>

#include "core/fixed_values.hpp"
#include "core/host_port.hpp"
#include "relay/dial_errors.hpp"
#include "relay/trusted_roots.hpp"

namespace kavrin {

namespace {

// One remembered session per slot, for the address it was made with: a reconnect after a pool
// switch or a dropped miner then costs an abbreviated handshake. A different address drops it.
struct cachedSession {
  std::string address;
  SSL_SESSION* session = nullptr;
};
std::array<cachedSession, slotCount> sessionCache;

void dropSession(cachedSession& entry) {
  if (entry.session) SSL_SESSION_free(entry.session);
  entry.session = nullptr;
}

// OpenSSL hands over each new session here, after the handshake (TLS 1.2) or with a ticket the
// pool sends later (TLS 1.3). Returning 1 keeps the reference.
int rememberSession(SSL* ssl, SSL_SESSION* session) {
  auto* target = static_cast<const tlsTarget*>(SSL_get_app_data(ssl));
  if (!target || target->slot >= slotCount) return 0;
  cachedSession& entry = sessionCache[target->slot];
  if (entry.address != target->address) return 0;  // the slot has moved on to another pool
  dropSession(entry);
  entry.session = session;
  return 1;
}

SSL_CTX* makeContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // OpenSSL's TLS 1.3 suites, cheapest first for the processor: an ARMv7 without AES instructions
  // runs ChaCha20-Poly1305 several times faster than AES-GCM; elsewhere AES-128-GCM is cheapest.
#if defined(__arm__) && !defined(__ARM_FEATURE_CRYPTO)
  SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
#else
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
#endif
  // Give buffers back while a session is idle: a device may hold many idle TLS sessions. Writes
  // may complete in part and be retried from another address, like a socket's.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read as much as the socket holds at once rather than each record in two reads; what OpenSSL
  // holds on to is always drained before a session waits for the socket again.
  SSL_CTX_set_read_ahead(ctx, 1);
  // A pool that asks to renegotiate is refused: in the middle of a renegotiation a write may read
  // the pool's next bytes into OpenSSL, and the direction from the pool would then wait on a
  // socket that has nothing left to give.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, rememberSession);
  return ctx;
}

// OpenSSL's packed error codes, described by OpenSSL's own reason texts.
constexpr int streamTruncated = 1;  // not a packed code: those always name a library

class tlsErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int value) const override {
    if (value == streamTruncated) return "stream truncated";
    const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(value));
    return reason ? reason : "TLS error " + std::to_string(value);
  }
};

const boost::system::error_category& tlsCategory() {
  static const tlsErrorCategory category;
  return category;
}

// Marks a connection that failed with a fatal error: OpenSSL forbids SSL_shutdown on it after that.
int fatalErrorIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

boost::system::error_code lastError() {
  unsigned long code = ::ERR_get_error();
  if (code == 0) return boost::asio::error::invalid_argument;
  return {static_cast<int>(code), tlsCategory()};
}

// The one client context, made on first use. When it cannot be made the reason is kept: every
// TLS pool's dial then reports it, long after OpenSSL's error queue has moved on.
struct clientContext {
  SSL_CTX* context = nullptr;
  boost::system::error_code whyMissing;
};

const clientContext& sharedContext() {
  static const clientContext shared = [] {
    clientContext made;
    ::ERR_clear_error();
    made.context = makeContext();
    if (!made.context) {
      made.whyMissing = lastError();
    } else if (!loadTrustedRoots(made.context)) {
      // Nothing could be verified: every dial says why, rather than as one more failed chain.
      SSL_CTX_free(made.context);
      made.context = nullptr;
      made.whyMissing = dialError::noTrustedRoots;
    }
    return made;
  }();
  return shared;
}

}  // namespace

boost::system::error_code newTlsConnection(tlsConnection& connection, int fd, const tlsTarget& target,
                                           std::string_view host) {
  const clientContext& shared = sharedContext();
  ::ERR_clear_error();
  if (!shared.context) return shared.whyMissing;
  connection.reset(SSL_new(shared.context));
  if (!connection) return lastError();
  SSL* ssl = connection.get();
  std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (isIpLiteral(host)) {
    // IP literals are matched against the certificate's IP addresses and never sent as SNI.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    ok = SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  }
  ok = ok && SSL_set_fd(ssl, fd) == 1;  // the socket BIO leaves closing the descriptor to us
  if (!ok) return lastError();
  SSL_set_connect_state(ssl);
  SSL_set_app_data(ssl, const_cast<tlsTarget*>(&target));
  if (target.slot < slotCount) {
    cachedSession& entry = sessionCache[target.slot];
    if (entry.address != target.address) {
      dropSession(entry);
      entry.address = target.address;
    }
    if (entry.session) SSL_set_session(ssl, entry.session);
  }
  return {};
}

boost::system::error_code tlsFailure(SSL* ssl, int result) {
  int errnoValue = errno;
  int code = SSL_get_error(ssl, result);
  if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) SSL_set_ex_data(ssl, fatalErrorIndex(), ssl);
  switch (code) {
    case SSL_ERROR_ZERO_RETURN:
      return boost::asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (::ERR_peek_error() != 0) return lastError();
      if (result == 0 || errnoValue == 0) return {streamTruncated, tlsCategory()};
      return {errnoValue, boost::system::system_category()};
    default:
      return lastError();
  }
}

bool tlsFailedFatally(SSL* ssl) { return SSL_get_ex_data(ssl, fatalErrorIndex()) != nullptr; }

bool isCertificateVerifyFailure(const boost::system::error_code& ec) {
  if (ec.category() != tlsCategory() || ec.value() == streamTruncated) return false;
  auto code = static_cast<unsigned long>(static_cast<unsigned>(ec.value()));
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

void forgetTlsSession(unsigned slot) {
  if (slot < slotCount) dropSession(sessionCache[slot]);
}

}  // namespace kavrin
