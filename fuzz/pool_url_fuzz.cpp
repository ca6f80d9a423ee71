// Pool URLs and addresses: parsing never fails, the written form parses back to the same target,
// and an address the endpoint accepts always splits into a host and a port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/set_request.hpp"
#include "core/host_port.hpp"
#include "poolconfig/pool_url.hpp"

using namespace kavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  poolTarget target = parseURL(text);
  if (!(parseURL(realURL(target)) == target)) std::abort();
  isOwnAddress(target.address);
  if (isValidPoolAddress(target.address)) {
    auto split = splitHostPort(target.address);
    if (!split || split->host.empty() || split->port.empty()) std::abort();
  }
  return 0;
}
