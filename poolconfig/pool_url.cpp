#include "poolconfig/pool_url.hpp"

#include "core/fixed_values.hpp"

namespace kavrin {

namespace {
constexpr std::string_view tlsScheme = "stratum+ssl://";
constexpr std::string_view tcpScheme = "stratum+tcp://";
}  // namespace

poolTarget parseURL(std::string_view text) {
  if (text.starts_with(tlsScheme)) return {std::string(text.substr(tlsScheme.size())), true};
  if (text.starts_with(tcpScheme)) return {std::string(text.substr(tcpScheme.size())), false};
  return {std::string(text), false};
}

std::string realURL(const poolTarget& target) {
  return std::string(target.useTLS ? tlsScheme : tcpScheme) + target.address;
}

std::string proxyURL(unsigned slot) {
  return std::string(tcpScheme) + slotListenHost + ":" + std::to_string(slotBasePort + slot);
}

bool isOwnAddress(std::string_view address) { return address.starts_with(ownAddressPrefix); }

}  // namespace kavrin
