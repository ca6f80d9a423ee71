#pragma once
// The files the daemon reads and writes; the daemon always uses devicePaths.
#include <string>

#include "core/fixed_values.hpp"

namespace kavrin {

struct filePaths {
  std::string uiPoolMap = uiPoolMapPath;
  std::string configPoolMap = configPoolMapPath;
  std::string minerConfig = minerConfigPath;
  std::string accessToken = accessTokenPath;
  std::string listedOrigins = listedOriginsPath;
};

inline const filePaths devicePaths{};

}  // namespace kavrin
