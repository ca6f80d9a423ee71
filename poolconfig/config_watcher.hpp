#pragma once
// Keeps the slots in step with the pool map and miner configuration files.
#include <array>
#include <functional>
#include <future>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "core/fixed_values.hpp"
#include "core/pool_target.hpp"
#include "core/slot_switch.hpp"
#include "poolconfig/file_paths.hpp"

namespace kavrin {

// Starts the watcher on the file thread's context: the first poll at once, then one every
// pollInterval from the end of the previous poll. The first poll's targets come back through the
// future, for the caller to put in place before the network loop runs (the pool map is written by
// then); each later change is handed to the network loop and switched there through switches.
// alsoEachPoll, if given, runs at every poll on the file thread (first: the first poll, before its
// targets are handed over): the one poll for every file the daemon reads again.
std::future<std::array<poolTarget, slotCount>> watchConfig(boost::asio::io_context& fileWork,
                                                            boost::asio::any_io_executor network, slotSwitch& switches,
                                                            const filePaths& paths = devicePaths,
                                                            std::function<void(bool first)> alsoEachPoll = {});

}  // namespace kavrin
