// The choice between the three files: one input is split into the dashboard's pool map, the
// /config pool map and the miner configuration, written to a directory of their own, and read
// back the way the watcher reads them. The targets must be what the rules give for those files,
// worked out here from the decoded documents, and never one of our own slots.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "poolconfig/documents.hpp"
#include "poolconfig/pool_reader.hpp"
#include "poolconfig/pool_url.hpp"
#include "scratch_paths.hpp"

using namespace kavrin;

namespace {

using targets = std::array<poolTarget, slotCount>;

void place(const std::string& path, const std::optional<std::string_view>& contents) {
  ::unlink(path.c_str());
  if (!contents) return;
  std::ofstream(path, std::ios::binary).write(contents->data(), static_cast<std::streamsize>(contents->size()));
}

// What one pool map copy yields: nothing (try the next source) or the three targets.
std::optional<targets> fromPoolMap(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  multiPoolMap map;
  if (decodePoolMap(*text, map) && hasAnyPool(map)) {
    targets chosen{};
    for (unsigned slot = 0; slot < slotCount; ++slot) {
      if (!map.Pools[slot] || map.Pools[slot]->Real.empty()) continue;
      poolTarget target = parseURL(map.Pools[slot]->Real);
      if (!isOwnAddress(target.address)) chosen[slot] = target;
    }
    return chosen;
  }
  poolEntry entry;
  if (!decodePoolEntry(*text, entry) || entry.Real.empty()) return std::nullopt;
  poolTarget target = parseURL(entry.Real);
  if (isOwnAddress(target.address)) return std::nullopt;
  targets chosen{};
  chosen[0] = target;
  return chosen;
}

std::string_view trimmed(std::string_view text) {
  const char* space = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

targets expected(const std::array<std::optional<std::string_view>, 3>& files) {
  for (int copy = 0; copy < 2; ++copy)
    if (auto chosen = fromPoolMap(files[copy])) return *chosen;
  targets chosen{};
  cgminerConfig config;
  if (!files[2] || !decodeMinerConfig(*files[2], config)) return chosen;
  for (unsigned slot = 0; slot < slotCount && slot < config.Pools.size(); ++slot) {
    std::string_view url = trimmed(config.Pools[slot].URL);
    if (url.empty()) continue;
    poolTarget target = parseURL(url);
    if (!target.address.empty() && !isOwnAddress(target.address)) chosen[slot] = target;
  }
  return chosen;
}

}  // namespace

// Input: one byte whose low three bits say which files exist, then their contents separated by
// NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned present = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::array<std::optional<std::string_view>, 3> files;
  for (int file = 0; file < 3; ++file) {
    size_t end = file < 2 ? rest.find('\0') : std::string_view::npos;
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (present & (1u << file)) files[file] = part;
  }
  const filePaths& paths = scratchPaths("reader-fuzz");
  place(paths.uiPoolMap, files[0]);
  place(paths.configPoolMap, files[1]);
  place(paths.minerConfig, files[2]);

  targets read = readPoolsFromConfig(paths);
  if (read != expected(files)) std::abort();
  for (const poolTarget& target : read)
    if (target.address.starts_with("127.0.0.1:333")) std::abort();
  return 0;
}
