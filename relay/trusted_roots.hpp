#pragma once
// The roots the TLS client trusts: the system's, or, on a device that ships none (many mining
// firmwares), the roots built into the binary. Network loop only.
#include <cstddef>
#include <span>

#include <openssl/types.h>

#include <boost/system/error_code.hpp>

namespace kavrin {

// When SSL_CERT_FILE or SSL_CERT_DIR is set (not empty), the roots come from those settings alone,
// and if they yield none the result is an error that names them: an operator who named their own
// roots never has other roots trusted in their place. Otherwise: the first place that yields at
// least one root of OpenSSL's defaults, the bundles and directories of common distributions, and
// last the built-in roots. Logs where they came from.
boost::system::error_code loadTrustedRoots(SSL_CTX* ctx);

// Parses the built-in roots into store; returns how many it added.
size_t addBuiltinRoots(X509_STORE* store);

// DER certificates back to back, made at build time from the PEM bundle KAVRIN_BUILTIN_ROOTS names
// (none when it names none). Defined by the executable, not by this library.
std::span<const unsigned char> builtinRootCertificates();

}  // namespace kavrin
