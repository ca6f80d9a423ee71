#include "relay/pool_certificate.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include "core/log_text.hpp"
#include "core/utc_time.hpp"
#include "poolconfig/pool_url.hpp"

namespace kavrin {

namespace {

// A pool's names are shown in the log and the reports: control characters never reach either.
std::string printable(const unsigned char* data, int size) {
  std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(std::max(size, 0)));
  std::replace_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
  return text;
}

std::string commonName(const X509_NAME* name) {
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  int size = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (size < 0) return {};
  std::string text = printable(utf8, size);
  OPENSSL_free(utf8);
  return text;
}

std::string firstDnsName(const X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  std::string found;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    found = printable(ASN1_STRING_get0_data(name->d.dNSName), ASN1_STRING_length(name->d.dNSName));
    break;
  }
  GENERAL_NAMES_free(names);
  return found;
}

std::string subjectOf(const X509* certificate) {
  std::string name = commonName(X509_get_subject_name(certificate));
  return name.empty() ? firstDnsName(certificate) : name;
}

std::string fingerprintOf(const X509* certificate) {
  certificateDigest digest{};
  unsigned size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest.data(), &size) != 1 || size != digest.size()) return {};
  return "sha256=" + fingerprintText(digest);
}

}  // namespace

// The distance from 1970, added up in 64 bits: the ARM build's 32-bit time_t cannot hold a date
// past January 2038, and pools' own certificates often run that long.
std::optional<std::int64_t> certificateSeconds(const ASN1_TIME* time) {
  std::optional<std::int64_t> seconds;
  if (ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0)) {
    int days = 0;
    int rest = 0;
    if (ASN1_TIME_diff(&days, &rest, epoch, time) == 1) seconds = std::int64_t{days} * 86400 + rest;
    ASN1_TIME_free(epoch);
  }
  return seconds;
}

void recordVerifiedCertificate(SSL* ssl, const tlsCheck& tls, const poolTarget& target, slotCounters& counters) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (SSL_session_reused(ssl) == 1 || !leaf) return;
  certificateReport report;
  report.address = target.address;
  report.pin = target.pin;
  report.subject = subjectOf(leaf);
  report.issuer = commonName(X509_get_issuer_name(leaf));
  report.notBefore = certificateSeconds(X509_get0_notBefore(leaf)).value_or(0);
  report.notAfter = certificateSeconds(X509_get0_notAfter(leaf)).value_or(0);
  report.fingerprint = fingerprintOf(leaf);
  report.trust = tls.pin ? certificateTrust::pin
                 : tls.clockUnset ? certificateTrust::rootsAtBuildDate
                                  : certificateTrust::roots;
  // A pin vouches for the leaf alone; otherwise each certificate up to the root must still be valid.
  report.chainNotAfter = report.notAfter;
  STACK_OF(X509)* chain = tls.pin ? nullptr : SSL_get0_verified_chain(ssl);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    if (auto notAfter = certificateSeconds(X509_get0_notAfter(sk_X509_value(chain, i))))
      report.chainNotAfter = std::min(report.chainNotAfter, *notAfter);
  }
  counters.lastCertificate = std::move(report);
}

// The leaf is first in the chain the pool sent, which OpenSSL keeps when verification fails.
std::string presentedCertificate(SSL* ssl) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  const X509* leaf = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  if (!leaf) return {};
  auto notAfter = certificateSeconds(X509_get0_notAfter(leaf));
  // The subject is the pool's to choose: the log line and last_error carry at most a field's worth.
  return "subject=" + outsideText(subjectOf(leaf)) + ", notAfter=" + (notAfter ? rfc3339Utc(*notAfter) : "?") + ", " +
         fingerprintOf(leaf);
}

}  // namespace kavrin
