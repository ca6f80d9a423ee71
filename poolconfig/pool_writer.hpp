#pragma once
// Writes the slots' targets to both pool map copies. File thread only: it fsyncs.
#include <array>
#include <string>
#include <string_view>

#include "core/fixed_values.hpp"
#include "core/pool_target.hpp"
#include "poolconfig/file_paths.hpp"

namespace kavrin {

// targets are the slots' as the network loop had them when it asked for the write; a slot without
// one keeps the entry the /config copy has. Failures are logged, never returned.
void savePoolMap(const std::array<poolTarget, slotCount>& targets, const filePaths& paths = devicePaths);

// Writes a fresh path + ".tmp" (whatever stood there is removed first, never followed), fsyncs it,
// renames it over path and fsyncs the directory: a reader, or a device after a power cut, sees the
// old file or the whole new one, and the new one once this returns without error. When something
// that cannot be removed stays at path + ".tmp", the write goes through a fresh name beside it,
// path + ".tmp." and eight random hex digits, and says so on the log. The error text names the
// step and the file.
std::string atomicWriteFile(const std::string& path, std::string_view data);

}  // namespace kavrin
