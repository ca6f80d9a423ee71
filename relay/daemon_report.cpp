#include "relay/daemon_report.hpp"

#include <openssl/crypto.h>

#include <boost/asio/error.hpp>

#include "core/log.hpp"
#include "relay/slot_table.hpp"
#include "relay/dial_errors.hpp"
#include "relay/tls_client.hpp"

namespace kavrin {

namespace asio = boost::asio;

namespace {
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();
}  // namespace

std::chrono::seconds uptime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - processStart);
}

namespace {

// When the daemon started, in seconds since the epoch, as the wall clock tells it now.
std::int64_t startTimeSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>((wallClock::now() - uptime()).time_since_epoch()).count();
}

}  // namespace

dialFailure classifyDialFailure(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return dialFailure::timeout;
  if (ec == asio::error::connection_refused || ec == asio::error::network_unreachable ||
      ec == asio::error::host_unreachable || ec == asio::error::network_down)
    return dialFailure::refused;
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category() ||
      ec == dialError::tooManyLookups)
    return dialFailure::resolution;
  if (isCertificateVerifyFailure(ec) || ec == dialError::noTrustedRoots) return dialFailure::tlsVerification;
  return dialFailure::other;
}

void recordFailedSession(slotCounters& counters, const std::string& why, std::optional<dialFailure> cause) {
  ++counters.sessionsFailed;
  if (cause) ++counters.dialFailures[static_cast<size_t>(*cause)];
  counters.lastError = why;
  counters.lastErrorTime = wallClock::now();
}

daemonReport describeDaemon(slotTable& slots, size_t detailed) {
  daemonReport report;
  report.openssl = OpenSSL_version(OPENSSL_VERSION);
  report.startTime = startTimeSeconds();
  report.uptimeSeconds = uptime().count();
  report.slots = slots.describe(detailed);
  report.logLinesDropped = logLinesDropped();
  // A certificate is shown for the pool the slot relays to now, not for one it has left.
  for (slotReport& slot : report.slots) {
    std::optional<certificateReport>& certificate = slot.counters.lastCertificate;
    if (certificate && !(slot.target.useTLS && certificate->address == slot.target.address &&
                         certificate->pin == slot.target.pin))
      certificate.reset();
  }
  return report;
}

}  // namespace kavrin
