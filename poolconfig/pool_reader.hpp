#pragma once
// Which pool each slot should relay to, from the pool map copies or else the miner configuration.
#include <array>
#include <string>
#include <system_error>

#include "core/pool_target.hpp"
#include "poolconfig/documents.hpp"
#include "poolconfig/file_paths.hpp"

namespace kavrin {

// The watcher's, on the file thread, which also runs every write of the pool map: a read never meets
// a write of this process half done. Never logs, never fails: a missing, unreadable or malformed file counts as absent.
std::array<poolTarget, slotCount> readPoolsFromConfig(const filePaths& paths = devicePaths);

bool hasAnyPool(const multiPoolMap& map);

std::error_code readWholeFile(const std::string& path, std::string& contents);

}  // namespace kavrin
