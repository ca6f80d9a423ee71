#include "relay/tls_client.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/host_port.hpp"

namespace kavrin {

namespace ssl = boost::asio::ssl;

namespace {

bool pathExists(const char* path) {
  struct stat info{};
  return path != nullptr && ::stat(path, &info) == 0;
}

// Firmwares keep their trusted roots in different places, and a static OpenSSL knows only its own
// compiled-in one: honour SSL_CERT_FILE / SSL_CERT_DIR, then OpenSSL's defaults, then the usual spots.
void loadTrustedRoots(SSL_CTX* ctx) {
  const char* envFile = std::getenv(X509_get_default_cert_file_env());
  const char* envDir = std::getenv(X509_get_default_cert_dir_env());
  if ((envFile && *envFile) || (envDir && *envDir) || pathExists(X509_get_default_cert_file())) {
    SSL_CTX_set_default_verify_paths(ctx);
    return;
  }
  static const char* const bundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",                  "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
  for (const char* bundle : bundles) {
    if (pathExists(bundle) && SSL_CTX_load_verify_locations(ctx, bundle, nullptr) == 1) return;
  }
  static const char* const directories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  for (const char* directory : directories) {
    if (pathExists(directory) && SSL_CTX_load_verify_locations(ctx, nullptr, directory) == 1) return;
  }
  SSL_CTX_set_default_verify_paths(ctx);
}

std::unique_ptr<ssl::context> makeContext() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Give buffers back while a session is idle: a device may hold many idle TLS sessions.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  context->set_verify_mode(ssl::verify_peer);
  loadTrustedRoots(ctx);
  return context;
}

}  // namespace

ssl::context& tlsClientContext() {
  static std::unique_ptr<ssl::context> context = makeContext();
  return *context;
}

boost::system::error_code prepareTlsStream(ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                           std::string_view host) {
  SSL* handle = stream.native_handle();
  std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (isIpLiteral(host)) {
    // IP literals are matched against the certificate's IP addresses and never sent as SNI.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    ok = SSL_set1_host(handle, name.c_str()) == 1 && SSL_set_tlsext_host_name(handle, name.c_str()) == 1;
  }
  if (ok) return {};
  unsigned long code = ::ERR_get_error();
  if (code == 0) return boost::asio::error::invalid_argument;
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace kavrin
