#pragma once
// Writes the slots' targets to both pool map copies. File thread only: it fsyncs.
#include <array>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/fixed_values.hpp"
#include "core/pool_target.hpp"
#include "poolconfig/file_paths.hpp"

namespace kavrin {

// targets are the slots' as the network loop had them when it asked for the write; a slot without
// one keeps the entry the /config copy has. Failures are logged, never returned.
void savePoolMap(const std::array<poolTarget, slotCount>& targets, const filePaths& paths = devicePaths);

}  // namespace kavrin
