#pragma once
// The HTTP control endpoint on port 33380: "/set?url=URL&slot=N" switches a slot's pool.
#include <boost/asio/io_context.hpp>

#include "core/slot_report.hpp"
#include "core/slot_switch.hpp"
#include "poolconfig/file_paths.hpp"

namespace kavrin {

// Serves on the network loop; each switch goes through switches, and its reply goes out once the
// pool map holds it. The token and origins files are read again on the file thread every
// pollInterval. /status and /metrics are made from what reports gives. If the port cannot be bound
// the endpoint silently stays off.
void startHTTPAPI(boost::asio::io_context& network, boost::asio::io_context& fileWork, slotSwitch& switches,
                  reportSource reports, const filePaths& paths = devicePaths);

}  // namespace kavrin
