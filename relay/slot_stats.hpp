#pragma once
// What each slot has done since start, for /status and /metrics. Network loop only: the sessions
// write it with plain increments and the endpoint reads it on the same loop, so nothing is locked.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/fixed_values.hpp"

namespace kavrin {

using wallClock = std::chrono::system_clock;

// Why a dial failed, as an operator would sort it.
enum class dialFailure { resolution, refused, timeout, tlsVerification, other };
inline constexpr size_t dialFailureKinds = 5;
inline constexpr std::array<const char*, dialFailureKinds> dialFailureNames = {
    "resolution", "refused", "timeout", "tls_verification", "other"};

dialFailure classifyDialFailure(const boost::system::error_code& ec);

// A session that relays, as the reports see it; kept inside the session itself and linked into
// its slot's list (the latest first) while both legs are up.
struct openSession {
  openSession() = default;
  openSession(const openSession&) = delete;
  openSession& operator=(const openSession&) = delete;
  ~openSession() { unlink(); }
  void unlink();

  openSession* newer = nullptr;
  openSession* older = nullptr;
  bool linked = false;
  unsigned slot = 0;
  wallClock::time_point since;
  boost::asio::ip::tcp::endpoint miner;
  int upstreamFd = -1;
  SSL* tls = nullptr;
  std::uint64_t bytesToPool = 0;
  std::uint64_t bytesToMiner = 0;
};

struct slotStats {
  std::uint64_t sessionsStarted = 0;
  std::uint64_t sessionsFailed = 0;
  std::uint64_t sessionsOpen = 0;
  std::array<std::uint64_t, dialFailureKinds> dialFailures{};
  // Bytes of sessions that have ended; the open ones add their own.
  std::uint64_t endedBytesToPool = 0;
  std::uint64_t endedBytesToMiner = 0;
  std::string lastError;
  wallClock::time_point lastErrorTime;
  wallClock::time_point lastConnectTime;
  openSession* newest = nullptr;
};

extern std::array<slotStats, slotCount> slotStatsTable;
// How long the daemon has run, on a clock that setting the time cannot move: a device without a
// real-time clock starts in 1970 until NTP steps its clock by decades.
std::chrono::seconds uptime();
// When the daemon started, in seconds since the epoch, as the wall clock tells it now.
std::int64_t startTimeSeconds();

// A session's dial failed (or it had no target): counted, and its text kept as the slot's last error.
void recordFailedSession(unsigned slot, const std::string& why, std::optional<dialFailure> cause);
// The session relays from now on: it goes to the front of its slot's list.
void recordConnectedSession(openSession& session);

}  // namespace kavrin
