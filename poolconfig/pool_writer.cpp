#include "poolconfig/pool_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/fixed_values.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "poolconfig/documents.hpp"
#include "poolconfig/pool_reader.hpp"
#include "poolconfig/pool_url.hpp"

namespace kavrin {

void savePoolMap(const std::array<poolTarget, slotCount>& targets, const filePaths& paths) {
  // The /config copy is the base: entries of slots without a target are kept as it has them.
  multiPoolMap map;
  std::string base;
  if (!readWholeFile(paths.configPoolMap, base, smallFileLimit)) decodePoolMap(base, map);

  bool somethingToWrite = false;
  for (unsigned slot = 0; slot < slotCount; ++slot) {
    const poolTarget& target = targets[slot];
    if (!target.address.empty()) {
      map.Pools[slot] = poolEntry{proxyURL(slot), realURL(target)};
      somethingToWrite = true;
    } else if (map.Pools[slot]) {
      // An entry the reader would not take anyway is not carried on: escaped, it could grow the
      // copies past what the reader reads, and every slot would lose its pool at the next start.
      const poolEntry& kept = *map.Pools[slot];
      if (kept.Proxy.size() > maxPoolUrlLength || kept.Real.size() > maxPoolUrlLength) map.Pools[slot].reset();
      somethingToWrite = true;
    }
  }
  if (!somethingToWrite) return;

  std::string data = encodePoolMap(map);
  for (const std::string* copy : {&paths.uiPoolMap, &paths.configPoolMap}) {
    std::string error = atomicWriteFile(*copy, data);
    if (!error.empty()) logEvent("savePoolMap: write %s failed: %s", copy->c_str(), outsideText(error).c_str());
  }
}

}  // namespace kavrin
