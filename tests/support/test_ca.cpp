/*
 * Builds throwaway key and certificate files by running the openssl command through the shell, and
 * reads fields back out of finished certificates. A CA is a self-signed pair of files under one
 * base path, and a leaf is a key, a signing request and an extension file that such a CA then
 * signs. The testCa constructor has to run first in a directory, because the expired, future and
 * custom-lifetime leaves are signed with the trusted-ca files it leaves there.
 */
#include "support/test_ca.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <stdexcept>

namespace kavrin::test {

namespace {

// The shell parses the command unquoted, so directories and names must not contain spaces or shell
// characters. openssl's own output is discarded, and the exception carries only the command, which
// can be rerun by hand.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

const std::string p256 = "ec -pkeyopt ec_paramgen_curve:P-256";

// The name serves as both the common name and the file name. -nodes leaves the key unencrypted, so
// later signing never stops for a passphrase.
void makeCa(const std::string& dir, const std::string& name, const std::string& key = p256) {
  run("openssl req -x509 -newkey " + key + " -nodes -days 2 -subj /CN=" + name + " -keyout " + dir + "/" + name +
      ".key -out " + dir + "/" + name + ".crt");
}

// ca is the CA's files without their extension (.crt, .key).
tlsIdentity makeLeaf(const std::string& dir, const std::string& ca, const std::string& name, const std::string& sans,
                     const std::string& key = p256, const std::string& signing = "", int days = 2,
                     const std::string& clock = "") {
  std::string base = dir + "/" + name;
  run("openssl req -newkey " + key + " -nodes -subj /CN=" + name + " -keyout " + base + ".key -out " + base + ".csr");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(base + ".ext") << "subjectAltName=" << sans << "\nextendedKeyUsage=serverAuth\n";
  // The serial file stays with the leaf: a CA of the build tree is shared by tests running at once.
  run(clock + "openssl x509 -req -in " + base + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAserial " + base +
      ".srl -CAcreateserial -days " + std::to_string(days) + " -extfile " + base + ".ext " + signing + " -out " +
      base + ".crt");
  return {base + ".crt", base + ".key", false, ""};
}

// What `openssl x509 -noout <options>` prints after the "=" of its one line.
std::string x509Field(const std::string& certificateFile, const std::string& options) {
  std::string command = "openssl x509 -noout " + options + " -in " + certificateFile;
  std::unique_ptr<FILE, int (*)(FILE*)> output(::popen(command.c_str(), "r"), ::pclose);
  char line[256] = {};
  if (!output || !std::fgets(line, sizeof line, output.get())) throw std::runtime_error("failed: " + command);
  std::string text(line);
  size_t equals = text.find('=');
  if (equals == std::string::npos) throw std::runtime_error("no value in: " + text);
  // For "notAfter=2026-04-10 07:59:59Z" and a line feed, equals is 8 and the last kept character
  // is at 28, so 20 characters are taken from index 9.
  return text.substr(equals + 1, text.find_last_not_of("\r\n") - equals);
}

}  // namespace

tlsIdentity makeSelfSigned(const std::string& directory, const std::string& name) {
  std::string base = directory + "/" + name;
  run("openssl req -x509 -newkey " + p256 + " -nodes -days 2 -subj /CN=" + name +
      " -addext subjectAltName=DNS:pool.test,IP:127.0.0.1 -keyout " + base + ".key -out " + base + ".crt");
  return {base + ".crt", base + ".key", false, ""};
}

// Only the signing command runs under the shifted clock, as it is what stamps the validity dates.
tlsIdentity makeExpiredLeaf(const std::string& directory) {
  return makeLeaf(directory, directory + "/trusted-ca", "expired", "DNS:pool.test,IP:127.0.0.1", p256, "", 2,
                  "faketime '2020-01-01 00:00:00' ");
}

tlsIdentity makeFutureLeaf(const std::string& directory) {
  return makeLeaf(directory, directory + "/trusted-ca", "future", "DNS:pool.test,IP:127.0.0.1", p256, "", 2,
                  "faketime -f '+2d' ");
}

tlsIdentity makeLeafValidFor(const std::string& directory, const std::string& name, int days) {
  return makeLeaf(directory, directory + "/trusted-ca", name, "DNS:pool.test,IP:127.0.0.1", p256, "", days);
}

std::string fingerprintOf(const std::string& certificateFile) { return x509Field(certificateFile, "-fingerprint -sha256"); }

std::string dateOf(const std::string& certificateFile, const std::string& field) {
  std::string date = x509Field(certificateFile, "-" + field + " -dateopt iso_8601");
  std::replace(date.begin(), date.end(), ' ', 'T');
  return date;
}

testChain makeChain(const std::string& directory, const std::string& name, const std::string& key,
                    const std::string& signing, const std::string& sans) {
  makeCa(directory, name + "-ca", key);
  return {directory + "/" + name + "-ca.crt", makeLeaf(directory, directory + "/" + name + "-ca", name, sans, key, signing)};
}

testCa::testCa(const std::string& directory) {
  makeCa(directory, "trusted-ca");
  makeCa(directory, "unknown-ca");
  caFile = directory + "/trusted-ca.crt";
  const std::string names = "DNS:pool.test,IP:127.0.0.1,IP:::1";
  trustedLeaf = makeLeaf(directory, directory + "/trusted-ca", "pool", names);
  otherNameLeaf = makeLeaf(directory, directory + "/trusted-ca", "other", "DNS:other.test,IP:127.0.0.2");
  untrustedLeaf = makeLeaf(directory, directory + "/unknown-ca", "stranger", names);
  builtInLeaf = makeLeaf(directory, KAVRIN_EMBEDDED_CA, "built-in", names);
  // 25000 days is about 68 years.
  longLivedLeaf = makeLeaf(directory, directory + "/trusted-ca", "long-lived", names, p256, "", 25000);
}

}  // namespace kavrin::test
