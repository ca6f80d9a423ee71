/*
 * Checks the text forms of a pool address: splitting a URL into address, TLS flag and pin, writing
 * it back, and judging pins. Parsing accepts whatever it is given and leaves a bad pin in place;
 * parsePin and checkPin are where a pin is refused. The own-address test works on the text alone.
 */
#include "poolconfig/pool_url.hpp"

#include <gtest/gtest.h>

namespace kavrin {
namespace {

TEST(PoolUrl, ParseForms) {
  struct Case {
    std::string text;
    poolTarget expected;
  };
  // The scheme must match exactly and at the very start; otherwise the whole text becomes the
  // address, without TLS. The pin begins after the first "#", so "x#y" stays together, and an
  // empty one equals none.
  const Case cases[] = {
      {"stratum+tcp://pool:3333", {"pool:3333", false, ""}},
      {"stratum+ssl://pool:443", {"pool:443", true, ""}},
      {"pool:3333", {"pool:3333", false, ""}},
      {"STRATUM+SSL://pool:443", {"STRATUM+SSL://pool:443", false, ""}},
      {"stratum+ssl://", {"", true, ""}},
      {"stratum+tcp://", {"", false, ""}},
      {" stratum+tcp://pool:1", {" stratum+tcp://pool:1", false, ""}},
      {"stratum+ssl://[2001:db8::1]:443", {"[2001:db8::1]:443", true, ""}},
      {"", {"", false, ""}},
      // The fragment is the pin, whatever the scheme: the dial and /set judge it.
      {"stratum+ssl://pool:443#sha256=ab", {"pool:443", true, "sha256=ab"}},
      {"stratum+tcp://pool:1#x#y", {"pool:1", false, "x#y"}},
      {"pool:1#", {"pool:1", false, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseURL(c.text), c.expected) << c.text;
}

TEST(PoolUrl, WrittenForms) {
  EXPECT_EQ(realURL({"pool:3333", false, ""}), "stratum+tcp://pool:3333");
  EXPECT_EQ(realURL({"pool:443", true, ""}), "stratum+ssl://pool:443");
  EXPECT_EQ(realURL({"pool:443", true, "sha256=AB"}), "stratum+ssl://pool:443#sha256=AB");
  // The port is 33300 plus the slot, so slot 2 gets 33302.
  EXPECT_EQ(proxyURL(0), "stratum+tcp://127.0.0.1:33300");
  EXPECT_EQ(proxyURL(2), "stratum+tcp://127.0.0.1:33302");
}

TEST(PoolUrl, Pins) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  std::string colons;
  // A colon goes before each pair but the first: 64 digits and 31 colons, 95 characters.
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  certificateDigest expected{};
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  struct Case {
    std::string pin;
    bool valid;
  };
  // The row with a moved colon keeps the length of 95, so a check of length and characters alone
  // would let it through.
  const Case cases[] = {
      {"sha256=" + hex, true},
      {"SHA256=" + colons, true},
      {"Sha256=" + colons, true},
      {"sha256=" + hex.substr(1), false},
      {"sha256=" + hex + "0", false},
      {"sha256=" + colons + ":", false},
      {"sha256=" + colons.substr(0, 2) + colons.substr(3) + ":", false},  // a colon moved
      {"sha256=" + hex.substr(0, 63) + "g", false},
      {"sha1=" + hex.substr(0, 40), false},
      {"sha256:" + hex, false},
      {"sha\x12\x15\x16\x1d" + hex, false},  // the prefix's digits with their case bit cleared
      {"", false},
  };
  for (const Case& c : cases) {
    std::optional<certificateDigest> parsed = parsePin(c.pin);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.pin;
    if (parsed) {
      EXPECT_EQ(*parsed, expected) << c.pin;
    }
  }
  EXPECT_EQ(fingerprintText(expected), "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
                                       "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(checkPin({"pool:1", true, ""}), pinFault::none);
  EXPECT_EQ(checkPin({"pool:1", true, "sha256=" + hex}), pinFault::none);
  // A well-formed pin is still refused without TLS.
  EXPECT_EQ(checkPin({"pool:1", false, "sha256=" + hex}), pinFault::needsTls);
  EXPECT_EQ(checkPin({"pool:1", true, "sha256=" + hex.substr(2)}), pinFault::malformed);
}

TEST(PoolUrl, OwnAddressIsAPlainPrefixTest) {
  EXPECT_TRUE(isOwnAddress("127.0.0.1:33301"));
  EXPECT_TRUE(isOwnAddress("127.0.0.1:3333"));
  EXPECT_TRUE(isOwnAddress("127.0.0.1:333"));
  // The prefix ends in "333", so port 33 is one digit short, while 3333 above counts as ours
  // although no slot's proxy URL uses it.
  EXPECT_FALSE(isOwnAddress("127.0.0.1:33"));
  EXPECT_FALSE(isOwnAddress("127.0.0.1:4000"));
  EXPECT_FALSE(isOwnAddress("localhost:33300"));
}

}  // namespace
}  // namespace kavrin
