#pragma once
// What each slot has done since start, counted on the network loop, and the daemon described for
// the reports.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/slot_report.hpp"

namespace kavrin {

dialFailure classifyDialFailure(const boost::system::error_code& ec);

// How long the daemon has run, on a clock that setting the time cannot move: a device without a
// real-time clock starts in 1970 until NTP steps its clock by decades.
std::chrono::seconds uptime();

// A session's dial failed (or it had no target): counted, and its text kept as the slot's last error.
void recordFailedSession(slotCounters& counters, const std::string& why, std::optional<dialFailure> cause);

// The daemon as the reports show it: each slot's latest `detailed` sessions in detail. Network loop only.
class slotTable;
daemonReport describeDaemon(slotTable& slots, size_t detailed);

}  // namespace kavrin
