/*
 * Reads the PEM bundle directly and compares it with what addBuiltinRoots puts into a fresh store,
 * matching certificates by their DER bytes since the X509 pointers differ.
 */
#include "relay/trusted_roots.hpp"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kavrin {
namespace {

std::string derOf(X509* certificate) {
  unsigned char* bytes = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below; a
  // negative length means failure and yields an empty string.
  int length = i2d_X509(certificate, &bytes);
  std::string der(reinterpret_cast<char*>(bytes), static_cast<size_t>(std::max(length, 0)));
  OPENSSL_free(bytes);
  return der;
}

// The release daemon's built-in roots are the whole bundle the build named: every certificate, none
// lost or added; and none at all when it named none.
TEST(builtinRootsTest, HoldEveryCertificateOfTheBundle) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (std::string(KAVRIN_BUILTIN_ROOTS_PEM).empty()) {
    EXPECT_EQ(addBuiltinRoots(store.get()), 0u);
    return;
  }
  std::unique_ptr<FILE, decltype(&std::fclose)> bundle(std::fopen(KAVRIN_BUILTIN_ROOTS_PEM, "r"), &std::fclose);
  ASSERT_TRUE(bundle) << KAVRIN_BUILTIN_ROOTS_PEM;
  std::set<std::string> expected;
  size_t bundleCount = 0;
  // Each call returns a new certificate that the loop owns; null ends it, at the end of the file
  // or on a block that fails to parse.
  while (X509* certificate = PEM_read_X509(bundle.get(), nullptr, nullptr, nullptr)) {
    expected.insert(derOf(certificate));
    ++bundleCount;
    X509_free(certificate);
  }
  ASSERT_GT(bundleCount, 0u);

  EXPECT_EQ(addBuiltinRoots(store.get()), bundleCount);
  std::set<std::string> builtIn;
  // The store keeps ownership of this stack and its certificates, so nothing here is freed.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) builtIn.insert(derOf(certificate));
  // Sets drop duplicates: a bundle of 3 with one repeated gives 2 here against a count of 3, and
  // fails.
  EXPECT_EQ(builtIn.size(), bundleCount);
  EXPECT_TRUE(builtIn == expected);
}

}  // namespace
}  // namespace kavrin
