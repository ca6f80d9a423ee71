/*
 * Settles the target of each slot by trying sources in order: the UI copy of the pool map, the
 * /config copy, then the miner configuration. The first map copy that targetsFromPoolMap accepts
 * ends the search, so the miner configuration counts only when neither copy does. Each source is
 * read whole, decoded, and its URLs split by parseURL; targets that isOwnAddress matches are left
 * out.
 */
#include "poolconfig/pool_reader.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "poolconfig/pool_url.hpp"

namespace kavrin {


std::error_code readWholeFile(const std::string& path, std::string& contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  contents.clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno. What was read so far stays in contents.
      std::error_code ec(errno, std::system_category());
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    contents.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

bool hasAnyPool(const multiPoolMap& map) {
  for (const auto& entry : map.Pools)
    if (entry && !entry->Real.empty()) return true;
  return false;
}

namespace {

// Targets from one pool map copy, or false when the copy names no usable pool in either form.
bool targetsFromPoolMap(const std::string& text, std::array<poolTarget, slotCount>& result) {
  multiPoolMap map;
  // A bare entry has no "pools", so it decodes as a map without pools and hasAnyPool sends it on
  // to the single form below.
  if (decodePoolMap(text, map) && hasAnyPool(map)) {
    for (size_t slot = 0; slot < slotCount; ++slot) {
      const auto& entry = map.Pools[slot];
      if (!entry || entry->Real.empty()) continue;
      poolTarget target = parseURL(entry->Real);
      if (!isOwnAddress(target.address)) result[slot] = std::move(target);
    }
    // A map form with a described slot is final, even when every slot was our own address.
    return true;
  }
  poolEntry single;
  if (!decodePoolEntry(text, single) || single.Real.empty()) return false;
  poolTarget target = parseURL(single.Real);
  // Unlike the map form, a bare entry with our own address does not end the search: the next
  // source is tried.
  if (isOwnAddress(target.address)) return false;
  result[0] = std::move(target);
  return true;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::array<poolTarget, slotCount> readPoolsFromConfig(const filePaths& paths) {
  std::array<poolTarget, slotCount> result;
  std::string text;
  for (const std::string* copy : {&paths.uiPoolMap, &paths.configPoolMap}) {
    if (readWholeFile(*copy, text)) continue;
    // On false no slot has been written, so the next source starts from an empty result.
    if (targetsFromPoolMap(text, result)) return result;
  }

  cgminerConfig config;
  if (readWholeFile(paths.minerConfig, text) || !decodeMinerConfig(text, config)) return result;
  // A pool's position is its slot: a skipped pool leaves its slot empty.
  for (size_t slot = 0; slot < slotCount && slot < config.Pools.size(); ++slot) {
    std::string_view url = trimSpace(config.Pools[slot].URL);
    if (url.empty()) continue;
    poolTarget target = parseURL(url);
    if (target.address.empty() || isOwnAddress(target.address)) continue;
    result[slot] = std::move(target);
  }
  return result;
}

}  // namespace kavrin
