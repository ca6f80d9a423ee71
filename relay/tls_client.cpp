#include "relay/tls_client.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "core/fixed_values.hpp"
#include "core/host_port.hpp"
#include "core/log.hpp"
#include "core/utc_time.hpp"
#include "relay/dial_errors.hpp"
#include "relay/pool_certificate.hpp"
#include "relay/trusted_roots.hpp"

namespace kavrin {

namespace {

// OpenSSL hands over each new session here, after the handshake (TLS 1.2) or with a ticket the
// pool sends later (TLS 1.3). Returning 1 keeps the reference.
int rememberSession(SSL* ssl, SSL_SESSION* session) {
  auto* target = static_cast<const tlsCheck*>(SSL_get_app_data(ssl));
  if (!target || !target->resumption) return 0;
  return target->resumption->keep(*target, session) ? 1 : 0;
}

tlsCheck* targetOf(X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  return ssl ? static_cast<tlsCheck*>(SSL_get_app_data(ssl)) : nullptr;
}

// This build's date: a clock that reads earlier has not been set since the device booted.
constexpr std::int64_t buildEpoch = KAVRIN_BUILD_EPOCH;

bool clockIsUnset(time_t now) { return static_cast<std::int64_t>(now) < buildEpoch; }

// Checks the certificate the pool sent. A pinned pool is trusted if and only if its leaf is the
// pinned one. Otherwise the chain, name and dates are verified as usual, except that with a clock
// that has not been set yet, dates are checked at this build's date instead, and a certificate
// that is valid only from later on is let through (forgiveUnsetClock): the pool may well have
// renewed it since the build, while one that had expired by then is refused.
int verifyPool(X509_STORE_CTX* store, void*) {
  tlsCheck* target = targetOf(store);
  if (target && target->pin) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    certificateDigest digest{};
    unsigned size = 0;
    if (!leaf || X509_digest(leaf, EVP_sha256(), digest.data(), &size) != 1 || size != digest.size()) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    target->seen = digest;
    if (digest != *target->pin) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  if (target) target->clockUnset = clockIsUnset(::time(nullptr));
  if (target && target->clockUnset) X509_STORE_CTX_set_time(store, 0, static_cast<time_t>(buildEpoch));
  return X509_verify_cert(store);
}

int forgiveUnsetClock(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  tlsCheck* target = targetOf(store);
  if (target && target->clockUnset && X509_STORE_CTX_get_error(store) == X509_V_ERR_CERT_NOT_YET_VALID) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  return 0;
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
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, forgiveUnsetClock);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPool, nullptr);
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
    if (!made.context) made.whyMissing = lastError();
    return made;
  }();
  return shared;
}

// Said when a TLS dial finds the clock unset, and again only once a dial has found it set between.
void noteUnsetClock() {
  static bool said = false;
  time_t now = ::time(nullptr);
  bool unset = clockIsUnset(now);
  if (unset && !said)
    logEvent("TLS: the clock reads %s, before this build's date %s: it has not been set; certificates are "
             "checked at the build's date until it is",
             rfc3339Utc(now).c_str(), rfc3339Utc(buildEpoch).c_str());
  said = unset;
}

// The trusted roots as the network loop has them: read once, on the file thread, for the first dial
// that needs them; dials that come meanwhile wait with it.
struct rootsState {
  enum { unread, reading, ready } phase = unread;
  boost::system::error_code error;  // why none can be used, once ready
  std::vector<std::function<void(boost::system::error_code)>> waiting;
  std::optional<boost::asio::any_io_executor> fileWork;
};

rootsState& roots() {
  static rootsState state;
  return state;
}

// On the loop: the store goes into the one client context, and the dials waiting go on.
void installRoots(trustedRoots loaded) {
  rootsState& state = roots();
  // The context takes the store over; without a context nothing needs it.
  if (SSL_CTX* context = sharedContext().context; context && loaded.store) SSL_CTX_set_cert_store(context, loaded.store.release());
  state.error = loaded.error;
  state.phase = rootsState::ready;
  for (auto& ready : std::exchange(state.waiting, {})) ready(state.error);
}

}  // namespace

void readTrustedRootsOn(boost::asio::any_io_executor fileWork) { roots().fileWork = std::move(fileWork); }

void whenTrustedRootsReady(const boost::asio::any_io_executor& loop, std::function<void(boost::system::error_code)> ready) {
  rootsState& state = roots();
  if (state.phase == rootsState::ready) return boost::asio::post(loop, [ready = std::move(ready), ec = state.error] { ready(ec); });
  state.waiting.push_back(std::move(ready));
  if (state.phase == rootsState::reading) return;
  state.phase = rootsState::reading;
  if (!state.fileWork) return installRoots(loadTrustedRoots());
  boost::asio::post(*state.fileWork, [loop] {
    auto loaded = std::make_shared<trustedRoots>(loadTrustedRoots());
    boost::asio::post(loop, [loaded] { installRoots(std::move(*loaded)); });
  });
}

boost::system::error_code newTlsConnection(tlsConnection& connection, int fd, tlsCheck& target,
                                           std::string_view host) {
  const clientContext& shared = sharedContext();
  ::ERR_clear_error();
  if (!shared.context) return shared.whyMissing;
  noteUnsetClock();
  // A setting that yields no root fails every dial that needs one.
  if (!target.pin && roots().phase != rootsState::ready) return dialError::noTrustedRoots;
  if (!target.pin && roots().error) return roots().error;
  connection.reset(SSL_new(shared.context));
  if (!connection) return lastError();
  SSL* ssl = connection.get();
  std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok = true;
  // IP literals are matched against the certificate's IP addresses and never sent as SNI. A pin
  // stands for chain, name and dates: the name is still sent, for a pool that serves several.
  if (isIpLiteral(host)) {
    if (!target.pin) ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    if (!target.pin) ok = SSL_set1_host(ssl, name.c_str()) == 1;
    ok = ok && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  }
  ok = ok && SSL_set_fd(ssl, fd) == 1;  // the socket BIO leaves closing the descriptor to us
  if (!ok) return lastError();
  SSL_set_connect_state(ssl);
  SSL_set_app_data(ssl, &target);
  if (target.resumption) {
    if (SSL_SESSION* earlier = target.resumption->offerTo(target)) SSL_set_session(ssl, earlier);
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

std::string certificateRefusal(SSL* ssl, const tlsCheck& target) {
  std::string why = target.pin && target.seen && *target.seen != *target.pin
                        ? "the pool's certificate is not the pinned sha256=" + fingerprintText(*target.pin)
                        : X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  std::string presented = presentedCertificate(ssl);
  return presented.empty() ? why : why + "; the pool presented " + presented;
}

SSL_SESSION* tlsResumption::offerTo(const tlsCheck& target) {
  if (!serves(target)) {
    forget();
    address_ = target.address;
    pin_ = target.pin;
  }
  return session_;
}

bool tlsResumption::keep(const tlsCheck& target, SSL_SESSION* session) {
  if (!serves(target)) return false;
  forget();
  session_ = session;
  return true;
}

void tlsResumption::forget() {
  if (session_) SSL_SESSION_free(session_);
  session_ = nullptr;
}

tlsReport describeTls(SSL* ssl) {
  tlsReport report;
  report.version = SSL_get_version(ssl);
  report.cipher = SSL_get_cipher_name(ssl);
  report.resumed = SSL_session_reused(ssl) == 1;
  if (X509* certificate = SSL_get0_peer_certificate(ssl)) {
    if (BIO* text = BIO_new(BIO_s_mem())) {
      X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
      char* data = nullptr;
      long size = BIO_get_mem_data(text, &data);
      if (size > 0) report.peerSubject.assign(data, static_cast<size_t>(size));
      BIO_free(text);
    }
    report.expires = certificateSeconds(X509_get0_notAfter(certificate));
  }
  return report;
}

}  // namespace kavrin
