#pragma once
// The HTTP control endpoint on port 33380: "/set?url=URL&slot=N" switches a slot's pool.
#include <boost/asio/io_context.hpp>

#include "core/slot_report.hpp"
#include "poolconfig/file_paths.hpp"

namespace kavrin {

// Serves on the network loop; the pool map rewrite of each switch runs on the file thread, and the
// reply goes out once that is done. /status and /metrics are made from what reports gives. If the
// port cannot be bound the endpoint silently stays off.
void startHTTPAPI(boost::asio::io_context& network, boost::asio::io_context& fileWork, reportSource reports,
                  const filePaths& paths = devicePaths);

}  // namespace kavrin
