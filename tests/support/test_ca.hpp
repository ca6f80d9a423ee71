#pragma once
// A throwaway certificate authority made at test time with the openssl command.
#include <string>

#include "support/fake_pool.hpp"

namespace kavrin::test {

struct testCa {
  // Makes a trusted CA with a leaf for pool.test, 127.0.0.1 and ::1, and a leaf for the same names
  // from another CA that nobody trusts, and one from the CA built into the tests' daemon (made at
  // build time). Files go into directory.
  explicit testCa(const std::string& directory);

  std::string caFile;          // point SSL_CERT_FILE here
  tlsIdentity trustedLeaf;     // names: pool.test, 127.0.0.1, ::1
  tlsIdentity otherNameLeaf;   // trusted chain, but only for other.test
  tlsIdentity untrustedLeaf;   // pool.test, 127.0.0.1, ::1, from an unknown CA
  tlsIdentity builtInLeaf;     // pool.test, 127.0.0.1, ::1, from the CA built into the tests' daemon
  tlsIdentity longLivedLeaf;   // as trustedLeaf, but valid until after 2038 (past a 32-bit time_t)
};

// A certificate that signs itself, for pool.test and 127.0.0.1, as a solo-mining node serves.
tlsIdentity makeSelfSigned(const std::string& directory, const std::string& name);
// A leaf of the trusted CA that was valid for two days in January 2020 only (made with faketime).
tlsIdentity makeExpiredLeaf(const std::string& directory);
// A leaf of the trusted CA that becomes valid two days from now (made with faketime).
tlsIdentity makeFutureLeaf(const std::string& directory);
// A leaf of the trusted CA for pool.test and 127.0.0.1 that expires `days` days from now.
tlsIdentity makeLeafValidFor(const std::string& directory, const std::string& name, int days);
// A certificate's SHA-256 fingerprint as `openssl x509 -fingerprint -sha256` prints it: AB:CD:...
std::string fingerprintOf(const std::string& certificateFile);
// A certificate's notBefore or notAfter (field "startdate" or "enddate") as `openssl x509
// -dateopt iso_8601` prints it, in RFC 3339's spelling: 2026-04-10T07:59:59Z.
std::string dateOf(const std::string& certificateFile, const std::string& field);

// A CA and a leaf of one key type: key as `openssl req -newkey` takes it ("rsa:4096",
// "ec -pkeyopt ec_paramgen_curve:P-384"); signing is added to the CA's `openssl x509 -req`
// (a digest, RSA-PSS padding).
struct testChain {
  std::string caFile;
  tlsIdentity leaf;
};
testChain makeChain(const std::string& directory, const std::string& name, const std::string& key,
                    const std::string& signing, const std::string& sans = "DNS:pool.test,IP:127.0.0.1");

}  // namespace kavrin::test
