// The control endpoint's decision for one request line: method, space, target. Whatever comes in,
// a switch is only ever made for slot 0 to 2 with an address that is empty or dialable, and never
// with one that the C library's own parsers read as one of the relay's slots or read two ways, or
// with a pin that cannot be honoured. The reports are made from a daemon whose texts are the input
// itself: whatever a pool, a certificate or an error says, each metrics sample stays one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/router.hpp"
#include "models.hpp"

using namespace kavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t space = input.find(' ');
  std::string_view method = space == std::string_view::npos ? std::string_view("GET") : input.substr(0, space);
  std::string_view target = space == std::string_view::npos ? input : input.substr(space + 1);
  auto reports = [input](size_t) {
    daemonReport report;
    report.slots.resize(slotCount);
    slotReport& slot = report.slots[1];
    slot.slot = 1;
    slot.target = poolTarget{std::string(input), true, std::string(input)};
    slot.counters.lastError = std::string(input);
    slot.counters.lastErrorTime = wallClock::now();
    sessionReport session;
    session.miner = "127.0.0.1:40000";
    session.tls = tlsReport{std::string(input), std::string(input), false, std::string(input), std::nullopt};
    slot.sessions.push_back(session);
    return report;
  };
  routedRequest routed = routeRequest(method, target, reports);
  if (routed.reply.status == 200 && !routed.change && routed.reply.body.starts_with("# HELP")) {
    std::string_view text = routed.reply.body;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end - start);
      if (!line.starts_with("# ") && !line.starts_with("kavrin_")) std::abort();
      start = end + 1;
    }
  }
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
