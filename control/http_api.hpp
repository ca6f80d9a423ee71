#pragma once
// The HTTP control endpoint on port 33380: "/set?url=URL&slot=N" switches a slot's pool.
#include <memory>

#include <boost/asio/io_context.hpp>

#include "control/access_files.hpp"
#include "core/slot_report.hpp"
#include "core/slot_switch.hpp"

namespace kavrin {

// Serves on the network loop; each switch goes through switches, and its reply goes out once the
// pool map holds it. Who may switch is decided by access's current reading of the token and
// origins files. /status and /metrics are made from what reports gives. If the port cannot be
// bound the endpoint silently stays off.
void startHTTPAPI(boost::asio::io_context& network, slotSwitch& switches, reportSource reports,
                  std::shared_ptr<const accessFiles> access);

}  // namespace kavrin
