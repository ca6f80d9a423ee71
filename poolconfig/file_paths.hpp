#pragma once
// The three files the pool configuration works on; the daemon always uses devicePaths.
#include <string>

#include "core/fixed_values.hpp"

namespace kavrin {

struct filePaths {
  std::string uiPoolMap = uiPoolMapPath;
  std::string configPoolMap = configPoolMapPath;
  std::string minerConfig = minerConfigPath;
};

inline const filePaths devicePaths{};

}  // namespace kavrin
