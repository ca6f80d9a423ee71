// The three configuration files of a fuzz target, in a directory of its own made once per run.
#pragma once

#include <cstdlib>
#include <cstdio>
#include <string>

#include <stdlib.h>

#include "poolconfig/file_paths.hpp"

namespace kavrin {

// `name` tells the runs apart in /tmp; the directory stays for inspection after a finding.
inline const filePaths& scratchPaths(const char* name) {
  static const filePaths paths = [name] {
    std::string pattern = std::string("/tmp/kavrin-") + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return filePaths{pattern + "/ui_pool_map.json", pattern + "/config_pool_map.json", pattern + "/cgminer.conf"};
  }();
  return paths;
}

}  // namespace kavrin
