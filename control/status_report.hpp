#pragma once
// The read-only reports of the control endpoint: /status (JSON, for the dashboard) and /metrics
// (Prometheus text, for a fleet's scraper), formatted from the daemon's description of itself.
#include <cstdint>
#include <string>

#include "control/router.hpp"
#include "core/slot_report.hpp"

namespace kavrin {

httpReply statusReply(const daemonReport& report);
// Each slot's per-session series come from its first described session.
httpReply metricsReply(const daemonReport& report);

// A round trip of the kernel's (microseconds) in seconds, as /metrics writes it.
std::string secondsText(std::uint32_t microseconds);

}  // namespace kavrin
