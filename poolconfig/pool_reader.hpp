#pragma once
// Which pool each slot should relay to, from the pool map copies or else the miner configuration.
#include <array>
#include <mutex>
#include <string>
#include <system_error>

#include "core/slot_table.hpp"
#include "poolconfig/documents.hpp"
#include "poolconfig/file_paths.hpp"

namespace kavrin {

// Serialises every read and write of the pool map and configuration files. Taken before any
// slot's targetLock, never after.
extern std::mutex configFileLock;

// Never logs, never fails: a missing, unreadable or malformed file counts as absent.
std::array<poolTarget, slotCount> readPoolsFromConfig(const filePaths& paths = devicePaths);

bool hasAnyPool(const multiPoolMap& map);

std::error_code readWholeFile(const std::string& path, std::string& contents);

}  // namespace kavrin
