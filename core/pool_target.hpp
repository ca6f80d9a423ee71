#pragma once
// Where a slot relays to, as every part passes it around: a plain value.
#include <string>

namespace kavrin {

// An empty address means the slot has no target.
struct poolTarget {
  std::string address;  // host:port as written: DNS name, IPv4 literal or [IPv6] literal
  bool useTLS = false;
  std::string pin;  // the URL's fragment as written, "sha256=<fingerprint>"; empty when none was given
  bool operator==(const poolTarget&) const = default;
};

}  // namespace kavrin
