#pragma once
// Keeps the slot table in step with the pool map and miner configuration files.
#include <future>

#include <boost/asio/io_context.hpp>

#include "poolconfig/file_paths.hpp"

namespace kavrin {

// Starts the watcher on the file thread's context: the first poll at once, then one every
// pollInterval from the end of the previous poll. The future is ready once the first poll has
// applied the targets.
std::future<void> watchConfig(boost::asio::io_context& fileWork, const filePaths& paths = devicePaths);

}  // namespace kavrin
