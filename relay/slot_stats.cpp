#include "relay/slot_stats.hpp"

#include <boost/asio/error.hpp>

#include "relay/dial_errors.hpp"
#include "relay/tls_client.hpp"

namespace kavrin {

namespace asio = boost::asio;

std::array<slotStats, slotCount> slotStatsTable;

namespace {
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();
}  // namespace

std::chrono::seconds uptime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - processStart);
}

// Derived afresh on each call, so the result follows a stepped wall clock: after 60 s of uptime, a
// clock reading 1000 gives 940, and one reading 500000 gives 499940.
std::int64_t startTimeSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>((wallClock::now() - uptime()).time_since_epoch()).count();
}

dialFailure classifyDialFailure(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return dialFailure::timeout;
  if (ec == asio::error::connection_refused || ec == asio::error::network_unreachable ||
      ec == asio::error::host_unreachable || ec == asio::error::network_down)
    return dialFailure::refused;
  // Resolver errors are recognised by category, whatever their value.
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category() ||
      ec == dialError::tooManyLookups)
    return dialFailure::resolution;
  if (isCertificateVerifyFailure(ec) || ec == dialError::noTrustedRoots) return dialFailure::tlsVerification;
  return dialFailure::other;
}

void openSession::unlink() {
  if (!linked) return;
  slotStats& stats = slotStatsTable[slot];
  (newer ? newer->older : stats.newest) = older;
  if (older) older->newer = newer;
  newer = older = nullptr;
  linked = false;
  --stats.sessionsOpen;
  stats.endedBytesToPool += bytesToPool;
  stats.endedBytesToMiner += bytesToMiner;
  bytesToPool = bytesToMiner = 0;
}

void recordFailedSession(unsigned slot, const std::string& why, std::optional<dialFailure> cause) {
  slotStats& stats = slotStatsTable[slot];
  ++stats.sessionsFailed;
  if (cause) ++stats.dialFailures[static_cast<size_t>(*cause)];
  stats.lastError = why;
  stats.lastErrorTime = wallClock::now();
}

void recordConnectedSession(openSession& session) {
  slotStats& stats = slotStatsTable[session.slot];
  session.since = stats.lastConnectTime = wallClock::now();
  session.older = stats.newest;
  if (stats.newest) stats.newest->newer = &session;
  stats.newest = &session;
  session.linked = true;
  ++stats.sessionsOpen;
}

}  // namespace kavrin
