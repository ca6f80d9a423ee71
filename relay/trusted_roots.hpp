#pragma once
// The roots the TLS client trusts: the system's, or, on a device that ships none (many mining
// firmwares), the roots built into the binary. Network loop only.
#include <cstddef>
#include <span>

#include <openssl/types.h>

namespace kavrin {

// Loads the first place that yields at least one root: SSL_CERT_FILE / SSL_CERT_DIR and OpenSSL's
// defaults, the bundles and directories of common distributions, and last the built-in roots.
// Logs where they came from; false when no place yielded any.
bool loadTrustedRoots(SSL_CTX* ctx);

// Parses the built-in roots into store; returns how many it added.
size_t addBuiltinRoots(X509_STORE* store);

// DER certificates back to back, made at build time from the PEM bundle KAVRIN_BUILTIN_ROOTS names
// (none when it names none). Defined by the executable, not by this library.
std::span<const unsigned char> builtinRootCertificates();

}  // namespace kavrin
