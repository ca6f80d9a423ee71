#pragma once
// What the daemon has done and is doing, as plain values: the relay describes itself in these, and
// the control endpoint only formats them.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/pool_target.hpp"

namespace kavrin {

using wallClock = std::chrono::system_clock;

// Why a dial failed, as an operator would sort it.
enum class dialFailure { resolution, refused, timeout, tlsVerification, other };
inline constexpr size_t dialFailureKinds = 5;
inline constexpr std::array<const char*, dialFailureKinds> dialFailureNames = {
    "resolution", "refused", "timeout", "tls_verification", "other"};

// How a pool's certificate came to be trusted.
enum class certificateTrust { roots, pin, rootsAtBuildDate };
inline constexpr std::array<const char*, 3> certificateTrustNames = {"roots", "pin",
                                                                     "roots at the build date (clock unset)"};

// The pool certificate of a slot's last full handshake that verified; a resumed session verifies
// nothing and keeps the certificate it was made with. Times are seconds since the epoch.
struct certificateReport {
  std::string address;  // the target it was verified for, with its pin: a switch elsewhere hides it
  std::string pin;
  std::string subject;  // the leaf's CN, or its first DNS name
  std::string issuer;   // the issuer's CN
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
  std::int64_t chainNotAfter = 0;  // the earliest notAfter of the verified chain, the leaf's included
  std::string fingerprint;         // "sha256=AB:CD:...", as a pin is written
  certificateTrust trust = certificateTrust::roots;
};

// A slot's running totals since start, and what its last dials found.
struct slotCounters {
  std::uint64_t sessionsStarted = 0;
  std::uint64_t sessionsFailed = 0;
  std::array<std::uint64_t, dialFailureKinds> dialFailures{};
  // Bytes of sessions that have ended; the open ones count their own.
  std::uint64_t endedBytesToPool = 0;
  std::uint64_t endedBytesToMiner = 0;
  std::string lastError;
  wallClock::time_point lastErrorTime;
  wallClock::time_point lastConnectTime;
  std::optional<certificateReport> lastCertificate;  // one per slot, whatever number of sessions
};

struct tlsReport {
  std::string version;
  std::string cipher;
  bool resumed = false;
  std::string peerSubject;
  std::optional<std::int64_t> expires;  // the pool certificate's notAfter, in seconds since the epoch
};

// One session that relays.
struct sessionReport {
  wallClock::time_point since;
  std::uint64_t bytesToPool = 0;
  std::uint64_t bytesToMiner = 0;
  // The rest only for a session described in detail.
  std::string miner;  // address:port
  std::optional<std::uint32_t> rttMicros;  // the kernel's smoothed round trip to the pool
  std::optional<std::uint32_t> rttVariationMicros;
  std::optional<tlsReport> tls;
};

struct slotReport {
  unsigned slot = 0;
  std::string listen;
  poolTarget target;
  slotCounters counters;
  std::uint64_t sessionsOpen = 0;  // sessions relaying now
  std::uint64_t bytesToPool = 0;   // ended and open sessions together
  std::uint64_t bytesToMiner = 0;
  std::vector<sessionReport> sessions;  // the latest started first; only those described in detail
};

// What guards /set, as the control endpoint has it: the token ("none", "required" or "refused")
// and the origins and host names listed besides the device's own.
struct setAccessReport {
  std::string token = "none";
  std::vector<std::string> listedOrigins;
};

struct daemonReport {
  std::string openssl;  // the library's version text
  std::int64_t startTime = 0;
  std::int64_t uptimeSeconds = 0;
  std::vector<slotReport> slots;
  setAccessReport setAccess;
  std::uint64_t logLinesDropped = 0;  // log lines that found the log's buffer full
};

// Describes the daemon, each slot's latest `detailed` sessions in detail. Network loop only.
using reportSource = std::function<daemonReport(size_t detailed)>;

}  // namespace kavrin
