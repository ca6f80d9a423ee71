#pragma once
// Which pool each slot should relay to, from the pool map copies or else the miner configuration.
#include <array>
#include <cstddef>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "core/pool_target.hpp"
#include "poolconfig/documents.hpp"
#include "poolconfig/file_paths.hpp"
#include "poolconfig/file_state_log.hpp"

namespace kavrin {

inline constexpr size_t smallFileLimit = 64 * 1024;
inline constexpr size_t minerConfigLimit = 1024 * 1024;

// The watcher's, on the file thread, which also runs every write of the pool map: a read never meets
// a write of this process half done. Never fails: a missing, unusable or malformed file counts as
// absent. Logs only through states, which hears the outcome of every file read.
std::array<poolTarget, slotCount> readPoolsFromConfig(const filePaths& paths = devicePaths,
                                                      fileStateLog* states = nullptr);

bool hasAnyPool(const multiPoolMap& map);

// Reads a regular file (links followed) of at most limit bytes, and never waits on or opens
// anything else that stands at path: a missing file gives ENOENT as open does; a FIFO, a directory,
// a device or a larger file gives an error whose message says why ("not a regular file", "larger
// than 65536 bytes"). contents is empty after any error. opened, if given, receives what fstat said
// of the file that was read (its owner and mode, with no race against a rename in between).
std::error_code readWholeFile(const std::string& path, std::string& contents, size_t limit = smallFileLimit,
                              struct stat* opened = nullptr);

}  // namespace kavrin
