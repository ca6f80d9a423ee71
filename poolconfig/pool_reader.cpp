#include "poolconfig/pool_reader.hpp"

#include "core/text.hpp"
#include "poolconfig/documents.hpp"
#include "poolconfig/pool_url.hpp"

namespace kavrin {

namespace {

bool hasAnyPool(const multiPoolMap& map) {
  for (const auto& entry : map.Pools)
    if (entry && !entry->Real.empty()) return true;
  return false;
}

// Targets from one pool map copy, or false when the copy names no usable pool in either form (with
// why set when it cannot be parsed within the budget).
bool targetsFromPoolMap(const std::string& text, std::array<poolTarget, slotCount>& result, std::error_code& why) {
  multiPoolMap map;
  bool decoded = decodePoolMap(text, map, &why);
  if (why) return false;
  if (decoded && hasAnyPool(map)) {
    for (size_t slot = 0; slot < slotCount; ++slot) {
      const auto& entry = map.Pools[slot];
      if (!entry || entry->Real.empty()) continue;
      poolTarget target = parseURL(entry->Real);
      if (!isOwnAddress(target.address) && withinPoolBounds(target)) result[slot] = std::move(target);
    }
    // A map form with a described slot is final, even when every slot was our own address.
    return true;
  }
  poolEntry single;
  if (!decodePoolEntry(text, single) || single.Real.empty()) return false;
  poolTarget target = parseURL(single.Real);
  if (isOwnAddress(target.address) || !withinPoolBounds(target)) return false;
  result[0] = std::move(target);
  return true;
}


}  // namespace

std::array<poolTarget, slotCount> readPoolsFromConfig(const filePaths& paths, fileStateLog* states) {
  std::array<poolTarget, slotCount> result;
  std::string text;
  // Each read's outcome is noted once: that of the read, or else that of the parse.
  auto note = [&](const std::string& path, std::error_code outcome) {
    if (states) states->note(path, outcome);
  };
  for (const std::string* copy : {&paths.uiPoolMap, &paths.configPoolMap}) {
    std::error_code outcome = readWholeFile(*copy, text, smallFileLimit);
    bool found = !outcome && targetsFromPoolMap(text, result, outcome);
    note(*copy, outcome);
    if (found) return result;
  }

  cgminerConfig config;
  std::error_code outcome = readWholeFile(paths.minerConfig, text, minerConfigLimit);
  bool decoded = !outcome && decodeMinerConfig(text, config, &outcome);
  note(paths.minerConfig, outcome);
  if (!decoded) return result;
  // A pool's position is its slot: a skipped pool leaves its slot empty.
  for (size_t slot = 0; slot < slotCount && slot < config.Pools.size(); ++slot) {
    std::string_view url = trimmed(config.Pools[slot].URL);
    if (url.empty()) continue;
    poolTarget target = parseURL(url);
    if (target.address.empty() || isOwnAddress(target.address) || !withinPoolBounds(target)) continue;
    result[slot] = std::move(target);
  }
  return result;
}

}  // namespace kavrin
