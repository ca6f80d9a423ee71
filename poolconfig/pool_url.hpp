#pragma once
// Pool URL forms: "stratum+ssl://addr" (TLS), "stratum+tcp://addr", or a bare address, each
// optionally followed by "#sha256=<fingerprint>", the pool's own certificate pinned.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/pool_target.hpp"

namespace kavrin {

// The address is what follows the scheme up to the first "#"; what follows the "#" is the pin.
poolTarget parseURL(std::string_view text);

// "stratum+ssl://" or "stratum+tcp://", the address, and "#" and the pin when there is one.
std::string realURL(const poolTarget& target);

// The URL the miner is configured with for a slot, e.g. stratum+tcp://127.0.0.1:33301.
std::string proxyURL(unsigned slot);

// A dialable address: host:port or [IPv6]:port, port 1 to 65535, no spaces or control characters,
// valid UTF-8.
bool isValidPoolAddress(std::string_view address);

// Within the longest address and pin a slot takes (maxPoolAddressLength, maxPoolPinLength).
bool withinPoolBounds(const poolTarget& target);

// Addresses of the relay's own slots, by plain prefix test: such a target would loop back here.
bool isOwnAddress(std::string_view address);

// The SHA-256 of a certificate's DER.
using certificateDigest = std::array<unsigned char, 32>;

// A pin as a URL carries it: "sha256=" and 64 hex digits in either case, optionally with a colon
// between each pair (as `openssl x509 -fingerprint -sha256` prints it). Anything else is nullopt.
std::optional<certificateDigest> parsePin(std::string_view pin);

// A digest as `openssl x509 -fingerprint -sha256` prints it: AB:CD:...
std::string fingerprintText(const certificateDigest& digest);

// Why a target cannot be dialled as written: a pin must be well formed, and asks for TLS.
enum class pinFault { none, malformed, needsTls };
pinFault checkPin(const poolTarget& target);
// What the log and the slot's last error say of a fault.
const char* pinFaultText(pinFault fault);

}  // namespace kavrin
