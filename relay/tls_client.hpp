#pragma once
// The upstream TLS client: TLS 1.2 and 1.3 only, the pool's chain and name always verified.
// OpenSSL works on the connected socket itself, so an idle session holds no buffers of its own.
// Network loop only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "core/slot_report.hpp"
#include "poolconfig/pool_url.hpp"

namespace kavrin {

struct sslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using tlsConnection = std::unique_ptr<SSL, sslFree>;

class tlsResumption;

// One connection's check of its pool: what it checks against (the address and pin, which also say
// whether a session kept in its slot's resumption may be resumed) and what the check found.
struct tlsCheck {
  tlsResumption* resumption = nullptr;  // the slot's, where its sessions are kept and offered from
  std::string address;
  std::optional<certificateDigest> pin;   // the pool's own certificate: trusted instead of chain, name and dates
  std::optional<certificateDigest> seen;  // the certificate the pool sent, once it was checked against the pin
  bool clockUnset = false;                // the clock read earlier than this build at the check
};

// A slot's last TLS session, remembered for the address and pin it was made with: a reconnect after
// a pool switch or a dropped miner then costs an abbreviated handshake. A different address or pin
// drops it: a session is proof of an earlier check, and only of that check.
class tlsResumption {
 public:
  tlsResumption() = default;
  tlsResumption(const tlsResumption&) = delete;
  tlsResumption& operator=(const tlsResumption&) = delete;
  ~tlsResumption() { forget(); }

  bool serves(const tlsCheck& target) const { return address_ == target.address && pin_ == target.pin; }
  // The session to offer a connection to target; one made for anything else is dropped first.
  SSL_SESSION* offerTo(const tlsCheck& target);
  // Keeps a session OpenSSL handed over for target; false (not kept) when the slot has moved on.
  bool keep(const tlsCheck& target, SSL_SESSION* session);
  void forget();

 private:
  std::string address_;
  std::optional<certificateDigest> pin_;
  SSL_SESSION* session_ = nullptr;
};

// Where the trusted roots are read from disk: the file thread. Set once by main, before the loop
// runs; without it they are read on the caller's thread.
void readTrustedRootsOn(boost::asio::any_io_executor fileWork);

// On the network loop: ready runs (posted to loop) once the trusted roots are in place, with why
// none can be used. The first call has them read, so a daemon without TLS pools never reads them.
void whenTrustedRootsReady(const boost::asio::any_io_executor& loop, std::function<void(boost::system::error_code)> ready);

// A client connection over the connected socket fd to the pool at target (host is its host part):
// SNI for DNS names only, the certificate checked against the name or IP address (or against the
// pin alone), and the session of the slot's last handshake with this same address and pin offered
// for resumption. Without a pin the trusted roots must be in place (whenTrustedRootsReady). target
// must outlive the connection.
boost::system::error_code newTlsConnection(tlsConnection& connection, int fd, tlsCheck& target,
                                           std::string_view host);

// The error behind a failed SSL_connect, SSL_read or SSL_write that returned result.
boost::system::error_code tlsFailure(SSL* ssl, int result);

// Whether tlsFailure saw a fatal error on the connection (SSL_ERROR_SSL or SSL_ERROR_SYSCALL):
// OpenSSL forbids SSL_shutdown after one.
bool tlsFailedFatally(SSL* ssl);

// Whether ec says the pool's certificate failed verification (chain, name, dates or pin).
bool isCertificateVerifyFailure(const boost::system::error_code& ec);

// Why the pool's certificate was refused, for the log and the slot's last error: the pin it does
// not match, or OpenSSL's verification result; then what the pool presented, to judge or to pin.
std::string certificateRefusal(SSL* ssl, const tlsCheck& target);

// The negotiated version and cipher, whether the session was resumed, and the pool certificate's
// subject and expiry.
tlsReport describeTls(SSL* ssl);

}  // namespace kavrin
