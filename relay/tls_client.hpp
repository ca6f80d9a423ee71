#pragma once
// The upstream TLS client: TLS 1.2 and 1.3 only, the pool's chain and name always verified.
// OpenSSL works on the connected socket itself, so an idle session holds no buffers of its own.
// Network loop only.
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>

namespace kavrin {

struct sslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using tlsConnection = std::unique_ptr<SSL, sslFree>;

// Where a connection's TLS session may be resumed from: the slot and the pool address it dials.
struct tlsTarget {
  unsigned slot;
  std::string address;
};

// A client connection over the connected socket fd to the pool at target (host is its host part):
// SNI for DNS names only, the certificate checked against the name or IP address, and the session
// of the slot's last handshake with this same address offered for resumption. The trusted roots
// are loaded on the first call, so a daemon without TLS pools never loads them. target must
// outlive the connection.
boost::system::error_code newTlsConnection(tlsConnection& connection, int fd, const tlsTarget& target,
                                           std::string_view host);

// The error behind a failed SSL_connect, SSL_read or SSL_write that returned result.
boost::system::error_code tlsFailure(SSL* ssl, int result);

// Whether tlsFailure saw a fatal error on the connection (SSL_ERROR_SSL or SSL_ERROR_SYSCALL):
// OpenSSL forbids SSL_shutdown after one.
bool tlsFailedFatally(SSL* ssl);

// Whether ec says the pool's certificate failed verification (chain, name or dates).
bool isCertificateVerifyFailure(const boost::system::error_code& ec);

// Drops the slot's cached session (after a failed handshake).
void forgetTlsSession(unsigned slot);

}  // namespace kavrin
