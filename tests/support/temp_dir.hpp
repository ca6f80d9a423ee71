/*
 * Each instance gets a fresh directory from mkdtemp, so tests running at once do not share files.
 */
#pragma once
// A temporary directory with the three pool files' paths inside it, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "poolconfig/file_paths.hpp"

namespace kavrin::test {

struct tempPoolFiles {
  tempPoolFiles() {
    char pattern[] = "/tmp/kavrin-unit-XXXXXX";
    root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root + "/ui");
    std::filesystem::create_directories(root + "/config");
    // Only the directories exist at first; the files appear when a test calls write().
    paths = {root + "/ui/pool_map.json", root + "/config/pool_map.json", root + "/config/cgminer.conf"};
  }
  ~tempPoolFiles() {
    // Taking an error code keeps remove_all from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string root;
  filePaths paths;
};

}  // namespace kavrin::test
