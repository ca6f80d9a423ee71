#pragma once
// Pool URL forms: "stratum+ssl://addr" (TLS), "stratum+tcp://addr", or a bare address.
#include <string>
#include <string_view>

#include "core/slot_table.hpp"

namespace kavrin {

poolTarget parseURL(std::string_view text);

// "stratum+ssl://" or "stratum+tcp://" and the address.
std::string realURL(const poolTarget& target);

// The URL the miner is configured with for a slot, e.g. stratum+tcp://127.0.0.1:33301.
std::string proxyURL(unsigned slot);

// Addresses of the relay's own slots, by plain prefix test: such a target would loop back here.
bool isOwnAddress(std::string_view address);

}  // namespace kavrin
