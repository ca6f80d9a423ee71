/*
 * Pins the address and port helpers to outside references: an accepted IPv4 spelling must match
 * inet_pton, and address text must match Asio's to_string. Ports are checked against fixed values
 * at the edges of the 16-bit range.
 */
#include <string>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "core/host_port.hpp"

namespace kavrin::test {
namespace {

// The quick reading of a pool's IPv4 address takes exactly what the resolver's parsers take as
// the same address and call unambiguous, and reads it the same; anything else goes to them.
TEST(hostPortTest, DottedQuadIsReadOnlyWhereTheResolverAgrees) {
  struct spelling {
    const char* host;
    // False means only that dottedQuad must decline the text, not that the host is invalid:
    // pool.example is a name to resolve.
    bool quick;
  };
  const spelling table[] = {
      {"127.0.0.1", true},     {"0.0.0.0", true},        {"255.255.255.255", true}, {"10.20.30.40", true},
      {"256.0.0.1", false},    {"01.2.3.4", false},      {"1.2.3.04", false},       {"1.2.3", false},
      {"1.2.3.4.", false},     {".1.2.3.4", false},      {"1.2.3.4.5", false},      {"1..3.4", false},
      {"0x7f.0.0.1", false},   {"2130706433", false},    {"1.2.3.-4", false},       {"1.2.3.+4", false},
      {" 1.2.3.4", false},     {"1.2.3.4 ", false},      {"1.2.3.4:80", false},     {"1.2.3.1000", false},
      {"pool.example", false}, {"", false},              {"::1", false},            {"0000.1.2.3", false},
  };
  for (const spelling& each : table) {
    auto quick = dottedQuad(each.host);
    EXPECT_EQ(quick.has_value(), each.quick) << each.host;
    // Declined spellings stop here, as inet_pton would fail on many of them.
    if (!quick) continue;
    in_addr parsed{};
    ASSERT_EQ(::inet_pton(AF_INET, each.host, &parsed), 1) << each.host;
    EXPECT_FALSE(isAmbiguousIPv4(each.host)) << each.host;
    EXPECT_EQ(quick->to_uint(), ntohl(parsed.s_addr)) << each.host;
  }
}

TEST(hostPortTest, PortIsADecimalNumberUpTo65535AndNothingElse) {
  EXPECT_EQ(portNumber("0"), 0);
  EXPECT_EQ(portNumber("3333"), 3333);
  EXPECT_EQ(portNumber("65535"), 65535);
  // 80a catches a parser that stops at the first non-digit, 99999999999 one that wraps past 32
  // bits.
  for (const char* bad : {"", "65536", "-1", "+1", "80a", " 80", "0x50", "99999999999"})
    EXPECT_FALSE(portNumber(bad).has_value()) << bad;
}

TEST(hostPortTest, AddressTextIsAsioText) {
  for (const char* text : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "10.0.200.9", "1.22.133.4", "::1",
                           "2001:db8::7", "::ffff:127.0.0.1", "fe80::1%1"}) {
    boost::asio::ip::address address = boost::asio::ip::make_address(text);
    std::array<char, 64> buffer;
    // Compared with to_string, not the literal, because Asio may print scope 1 as an interface
    // name.
    EXPECT_EQ(addressText(address, buffer), address.to_string()) << text;
  }
}

}  // namespace
}  // namespace kavrin::test
