// Pool URLs and addresses: parsing never fails and the written form parses back to the same
// target; and every URL the control endpoint accepts, once written to a pool map and read back the
// way the watcher reads it, names the very same target, so the next poll sees no change.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "control/set_request.hpp"
#include "core/host_port.hpp"
#include "poolconfig/documents.hpp"
#include "poolconfig/pool_reader.hpp"
#include "poolconfig/pool_url.hpp"
#include "scratch_paths.hpp"

using namespace kavrin;

namespace {

std::string percentEncoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  poolTarget target = parseURL(text);
  if (!(parseURL(realURL(target)) == target)) std::abort();
  if (isValidPoolAddress(target.address)) {
    auto split = splitHostPort(target.address);
    if (!split || split->host.empty() || split->port.empty()) std::abort();
  }

  routedRequest routed = routeRequest("GET", "/set?slot=1&url=" + percentEncoded(text));
  if (!routed.change) return 0;
  if (!(routed.change->target == target)) std::abort();
  multiPoolMap map;
  map.Pools[1] = poolEntry{proxyURL(1), realURL(target)};
  const filePaths& paths = scratchPaths("url-fuzz");
  std::string encoded = encodePoolMap(map);
  std::ofstream(paths.uiPoolMap, std::ios::binary | std::ios::trunc).write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  auto read = readPoolsFromConfig(paths);
  if (!(read[1] == target)) std::abort();
  return 0;
}
