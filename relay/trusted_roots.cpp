#include "relay/trusted_roots.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/log.hpp"
#include "core/log_text.hpp"
#include "relay/dial_errors.hpp"

namespace kavrin {

namespace {

bool pathExists(const char* path) {
  struct stat info{};
  return path != nullptr && ::stat(path, &info) == 0;
}

// The log names the file itself: Debian's default file, for one, is a link to the bundle.
std::string realPath(const char* path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
  return resolved ? resolved.get() : path;
}

size_t storedCertificates(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  size_t count = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
  return count;
}

// A directory of roots names each certificate by its subject hash: 8 hex digits, a dot, a number.
// load: each such file is read into store now (OpenSSL would read them one by one at verifications,
// on the network loop); else only whether there is one. Returns how many files there were.
size_t hashedCertificates(const std::string& directory, X509_STORE* load) {
  struct closeDir {
    void operator()(DIR* listing) const { ::closedir(listing); }
  };
  std::unique_ptr<DIR, closeDir> listing(::opendir(directory.c_str()));
  if (!listing) return 0;
  size_t found = 0;
  // readdir64: a 32-bit readdir fails outright on a directory offset that needs 64 bits, which
  // a 64-bit kernel can hand to an ARM build running under emulation.
  while (const dirent64* entry = ::readdir64(listing.get())) {
    std::string_view name(entry->d_name);
    if (name.size() < 10 || name[8] != '.') continue;
    if (name.find_first_not_of("0123456789abcdef") != 8 || name.find_first_not_of("0123456789", 9) != name.npos) continue;
    ++found;
    if (!load) return found;
    X509_STORE_load_file(load, (directory + "/" + std::string(name)).c_str());
  }
  ::ERR_clear_error();
  return found;
}

bool holdsHashedCertificate(const std::string& directory) { return hashedCertificates(directory, nullptr) > 0; }

// Every directory of a colon-separated list, read into store.
void loadHashedDirectories(X509_STORE* store, std::string_view list) {
  while (!list.empty()) {
    size_t colon = list.find(':');
    hashedCertificates(std::string(list.substr(0, colon)), store);
    list = colon == list.npos ? std::string_view() : list.substr(colon + 1);
  }
}

// The first directory of a colon-separated list that yields roots, or nothing.
std::string hashedDirectoryIn(std::string_view list) {
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string directory(list.substr(0, colon));
    if (holdsHashedCertificate(directory)) return directory;
    list = colon == list.npos ? std::string_view() : list.substr(colon + 1);
  }
  return {};
}

// The error of a roots setting that yields nothing, with the setting's own words in it.
class rootsErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "trusted roots"; }
  std::string message(int) const override { return problem; }
  std::string problem;
};

rootsErrorCategory& rootsCategory() {
  static rootsErrorCategory category;
  return category;
}

// Only what the operator named: SSL_CERT_FILE, SSL_CERT_DIR (a colon-separated list), or both.
boost::system::error_code loadNamedRoots(X509_STORE* store, const char* file, const char* directories,
                                         std::string& source) {
  std::string fileFound, directoryFound;
  if (file && X509_STORE_load_file(store, file) == 1 && storedCertificates(store) > 0) fileFound = realPath(file);
  if (directories) {
    directoryFound = hashedDirectoryIn(directories);
    loadHashedDirectories(store, directories);
  }
  ::ERR_clear_error();
  if (!fileFound.empty() || !directoryFound.empty()) {
    source = fileFound.empty() ? realPath(directoryFound.c_str())
             : directoryFound.empty() ? fileFound
                                       : fileFound + " and " + realPath(directoryFound.c_str());
    return {};
  }
  std::string named;
  if (file) named.append(X509_get_default_cert_file_env()).append("=").append(file);
  if (directories) named.append(named.empty() ? "" : ", ").append(X509_get_default_cert_dir_env()).append("=").append(directories);
  rootsCategory().problem = "no usable trusted root in " + named;
  return {1, rootsCategory()};
}

// Firmwares keep their trusted roots in different places, and a static OpenSSL knows only its own
// compiled-in one: OpenSSL's defaults first, then the usual spots. Returns the place that yielded
// roots, or nothing.
std::string loadSystemRoots(X509_STORE* store) {
  const char* file = X509_get_default_cert_file();
  if (pathExists(file)) {
    X509_STORE_load_file(store, file);
    ::ERR_clear_error();
    if (storedCertificates(store) > 0) return realPath(file);
    if (std::string found = hashedDirectoryIn(X509_get_default_cert_dir()); !found.empty()) {
      loadHashedDirectories(store, X509_get_default_cert_dir());
      return realPath(found.c_str());
    }
  }
  static const char* const bundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",                  "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
  for (const char* bundle : bundles) {
    if (pathExists(bundle) && X509_STORE_load_file(store, bundle) == 1 && storedCertificates(store) > 0)
      return realPath(bundle);
  }
  ::ERR_clear_error();
  static const char* const usualDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  for (const char* directory : usualDirectories) {
    if (hashedCertificates(directory, store) > 0) return realPath(directory);
  }
  return {};
}

}  // namespace

size_t addBuiltinRoots(X509_STORE* store) {
  std::span<const unsigned char> der = builtinRootCertificates();
  const unsigned char* next = der.data();
  const unsigned char* end = der.data() + der.size();
  size_t added = 0;
  while (next < end) {
    X509* certificate = d2i_X509(nullptr, &next, end - next);
    if (!certificate) break;
    added += X509_STORE_add_cert(store, certificate) == 1;
    X509_free(certificate);
  }
  return added;
}

trustedRoots loadTrustedRoots() {
  trustedRoots roots;
  roots.store.reset(X509_STORE_new());
  if (!roots.store) {
    roots.error = dialError::noTrustedRoots;
    return roots;
  }
  roots.error = loadTrustedRootsInto(roots.store.get());
  return roots;
}

boost::system::error_code loadTrustedRootsInto(X509_STORE* store) {
  const char* envFile = std::getenv(X509_get_default_cert_file_env());
  const char* envDir = std::getenv(X509_get_default_cert_dir_env());
  // Empty means unset.
  if (envFile && !*envFile) envFile = nullptr;
  if (envDir && !*envDir) envDir = nullptr;
  std::string source;
  if (envFile || envDir) {
    boost::system::error_code ec = loadNamedRoots(store, envFile, envDir, source);
    if (ec) {
      logEvent("TLS: %s: TLS pools without a certificate pin cannot be verified", outsideText(ec.message()).c_str());
      return ec;
    }
  } else {
    source = loadSystemRoots(store);
  }
  if (!source.empty()) {
    logEvent("TLS: trusted roots from %s", outsideText(source).c_str());
    return {};
  }
  // Parsed only now, for the first TLS dial on a system without roots: until then the built-in
  // roots are bytes of the binary that are never even paged in.
  size_t added = addBuiltinRoots(store);
  if (added == 0) {
    logEvent("TLS: trusted roots: none on this system and none built in");
    return dialError::noTrustedRoots;
  }
  logEvent("TLS: trusted roots built in (%zu certificates)", added);
  return {};
}

}  // namespace kavrin
