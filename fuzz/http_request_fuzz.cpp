// The control endpoint's decision for one request line: method, space, target. Whatever comes in,
// a switch is only ever made for slot 0 to 2 with an address that is empty or dialable, and never
// with one that the C library's own parsers read as one of the relay's slots or read two ways, or
// with a pin that cannot be honoured.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/set_request.hpp"
#include "models.hpp"

using namespace kavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t space = input.find(' ');
  std::string_view method = space == std::string_view::npos ? std::string_view("GET") : input.substr(0, space);
  std::string_view target = space == std::string_view::npos ? input : input.substr(space + 1);
  routedRequest routed = routeRequest(method, target);
  if (routed.change) {
    const poolTarget& chosen = routed.change->target;
    if (routed.change->slot >= slotCount || routed.reply.status != 200) std::abort();
    if (!chosen.address.empty() && !model::dialable(chosen.address)) std::abort();
    if (model::ownPrefix(chosen.address) || model::reachesSlot(chosen.address)) std::abort();
    if (!model::usablePin(chosen) || model::ambiguousIPv4(chosen.address)) std::abort();
  }
  cleanRequestPath(target);
  return 0;
}
