#pragma once
// The read-only reports of the control endpoint: /status (JSON, for the dashboard) and /metrics
// (Prometheus text, for a fleet's scraper). Network loop only: they read what the sessions count.
#include "control/set_request.hpp"

namespace kavrin {

httpReply statusReply();
httpReply metricsReply();

}  // namespace kavrin
