#pragma once
// The roots the TLS client trusts: the system's, or, on a device that ships none (many mining
// firmwares), the roots built into the binary. Read from disk on the file thread.
#include <cstddef>
#include <memory>
#include <span>

#include <openssl/types.h>
#include <openssl/x509_vfy.h>

#include <boost/system/error_code.hpp>

namespace kavrin {

// When SSL_CERT_FILE or SSL_CERT_DIR is set (not empty), the roots come from those settings alone,
// and if they yield none the result is an error that names them: an operator who named their own
// roots never has other roots trusted in their place. Otherwise: the first place that yields at
// least one root of OpenSSL's defaults, the bundles and directories of common distributions, and
// last the built-in roots. A directory's certificates are all read at once, so a verification never
// reads one from disk. Logs where they came from.
boost::system::error_code loadTrustedRootsInto(X509_STORE* store);

struct x509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// A new store with the roots in it, and why none can be used (the store is then empty).
struct trustedRoots {
  std::unique_ptr<X509_STORE, x509StoreFree> store;
  boost::system::error_code error;
};
trustedRoots loadTrustedRoots();

// Parses the built-in roots into store; returns how many it added.
size_t addBuiltinRoots(X509_STORE* store);

// DER certificates back to back, made at build time from the PEM bundle KAVRIN_BUILTIN_ROOTS names
// (none when it names none). Defined by the executable, not by this library.
std::span<const unsigned char> builtinRootCertificates();

}  // namespace kavrin
