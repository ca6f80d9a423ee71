#pragma once
// The read-only reports of the control endpoint: /status (JSON, for the dashboard) and /metrics
// (Prometheus text, for a fleet's scraper). Network loop only: they read what the sessions count.
#include <cstdint>
#include <string>

#include "control/set_request.hpp"

namespace kavrin {

httpReply statusReply();
httpReply metricsReply();

// A round trip of the kernel's (microseconds) in seconds, as /metrics writes it.
std::string secondsText(std::uint32_t microseconds);

}  // namespace kavrin
