#pragma once
// What the operator is shown of a pool's certificate: the one a full handshake verified, kept once
// per slot, and the one a refused pool presented, for the slot's last error. Network loop only.
#include <cstdint>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "core/pool_target.hpp"
#include "relay/tls_client.hpp"

namespace kavrin {

// Keeps what the connection's handshake with target verified as the slot's last certificate, in
// counters. A resumed handshake verified nothing and changes nothing.
void recordVerifiedCertificate(SSL* ssl, const tlsCheck& tls, const poolTarget& target, slotCounters& counters);

// The leaf the pool presented, as a refusal reports it: "subject=..., notAfter=..., sha256=...";
// empty when it presented none.
std::string presentedCertificate(SSL* ssl);

// A certificate's time in seconds since the epoch.
std::optional<std::int64_t> certificateSeconds(const ASN1_TIME* time);

}  // namespace kavrin
