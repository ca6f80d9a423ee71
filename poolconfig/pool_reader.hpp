#pragma once
// Which pool each slot should relay to, from the pool map copies or else the miner configuration.
#include <array>

#include "core/files.hpp"
#include "core/fixed_values.hpp"
#include "core/pool_target.hpp"
#include "poolconfig/file_paths.hpp"

namespace kavrin {

// The watcher's, on the file thread, which also runs every write of the pool map: a read never meets
// a write of this process half done. Never fails: a missing, unusable or malformed file counts as
// absent. Logs only through states, which hears the outcome of every file read.
std::array<poolTarget, slotCount> readPoolsFromConfig(const filePaths& paths = devicePaths,
                                                      fileStateLog* states = nullptr);


}  // namespace kavrin
