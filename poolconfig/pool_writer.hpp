#pragma once
// Writes the slot table's targets to both pool map copies. File thread only: it fsyncs.
#include <string>
#include <string_view>

#include "poolconfig/file_paths.hpp"

namespace kavrin {

// Failures are logged, never returned.
void savePoolMap(const filePaths& paths = devicePaths);

// Writes a fresh path + ".tmp" (whatever stood there is removed first, never followed), fsyncs it,
// renames it over path and fsyncs the directory: a reader, or a device after a power cut, sees the
// old file or the whole new one, and the new one once this returns without error. When something
// that cannot be removed stays at path + ".tmp", the write goes through a fresh name beside it,
// path + ".tmp." and eight random hex digits, and says so on the log. The error text names the
// step and the file.
std::string atomicWriteFile(const std::string& path, std::string_view data);

}  // namespace kavrin
