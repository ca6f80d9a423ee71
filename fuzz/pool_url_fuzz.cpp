// Pool URLs and addresses: parsing never fails and gives what the URL rules give, the written form
// parses back to the same target; and every URL the control endpoint accepts, once written to a
// pool map and read back the way the watcher reads it, names the very same target, so the next
// poll sees no change.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "control/router.hpp"
#include "core/host_port.hpp"
#include "models.hpp"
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

std::string member(const model::json::value& value) {
  return value.is_string() ? std::string(value.get_string().data(), value.get_string().size()) : "<not text>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const poolTarget expected = model::url(text);
  poolTarget target = parseURL(text);
  if (!(target == expected)) std::abort();
  if (realURL(target) != model::written(expected)) std::abort();
  if (!(model::url(realURL(target)) == expected)) std::abort();
  if (isValidPoolAddress(target.address)) {
    auto split = splitHostPort(target.address);
    if (!split || split->host.empty() || split->port.empty()) std::abort();
  }

  routedRequest routed = routeRequest("GET", "/set?slot=1&url=" + percentEncoded(text), [](size_t) { return daemonReport{}; });
  if (!routed.change) return 0;
  if (!(routed.change->target == expected)) std::abort();
  multiPoolMap map;
  map.Pools[1] = poolEntry{proxyURL(1), realURL(target)};
  std::string encoded = encodePoolMap(map);
  // The document as any JSON reader sees it: slot 1 names the pool, the others are null.
  std::optional<model::json::object> written = model::document(encoded);
  if (!written || !written->contains("pools") || !(*written)["pools"].is_array()) std::abort();
  const model::json::array& pools = (*written)["pools"].get_array();
  if (pools.size() != 3 || !pools[0].is_null() || !pools[2].is_null() || !pools[1].is_object()) std::abort();
  const model::json::object& entry = pools[1].get_object();
  if (entry.size() != 2 || !entry.contains("proxy") || !entry.contains("real")) std::abort();
  if (member(entry.at("proxy")) != "stratum+tcp://127.0.0.1:33301" || member(entry.at("real")) != model::written(expected))
    std::abort();

  const filePaths& paths = scratchPaths("url-fuzz");
  std::ofstream(paths.uiPoolMap, std::ios::binary | std::ios::trunc).write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  auto read = readPoolsFromConfig(paths);
  if (!(read[1] == expected)) std::abort();
  return 0;
}
