#include <string>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "core/host_port.hpp"

namespace kavrin::test {
namespace {

// The dialer reads a host as an IPv4 address only where the resolver reads it the same: four
// decimal numbers (inet_pton). Every other spelling the resolver takes as an address is ambiguous
// and never dialled; the rest are names.
TEST(hostPortTest, IPv4SpellingsAreAnAddressAmbiguousOrAName) {
  enum reading { address, ambiguous, name };
  struct spelling {
    const char* host;
    reading read;
  };
  const spelling table[] = {
      {"127.0.0.1", address},   {"0.0.0.0", address},     {"255.255.255.255", address}, {"10.20.30.40", address},
      {"01.2.3.4", ambiguous},  {"1.2.3.04", ambiguous},  {"1.2.3", ambiguous},         {"0x7f.0.0.1", ambiguous},
      {"2130706433", ambiguous}, {"0000.1.2.3", ambiguous}, {"256.0.0.1", name},         {"1.2.3.4.5", name},
      {"1..3.4", name},         {"1.2.3.-4", name},       {"1.2.3.4:80", name},         {"1.2.3.1000", name},
      {"pool.example", name},   {"", name},
  };
  for (const spelling& each : table) {
    boost::system::error_code ec;
    boost::asio::ip::address_v4 read = boost::asio::ip::make_address_v4(each.host, ec);
    reading got = !ec ? address : isAmbiguousIPv4(each.host) ? ambiguous : name;
    EXPECT_EQ(got, each.read) << each.host;
    if (got != address) continue;
    EXPECT_FALSE(isAmbiguousIPv4(each.host)) << each.host;
    in_addr resolver{};
    ASSERT_EQ(::inet_aton(each.host, &resolver), 1) << each.host;
    EXPECT_EQ(read.to_uint(), ntohl(resolver.s_addr)) << each.host;
  }
}

TEST(hostPortTest, PortIsADecimalNumberUpTo65535AndNothingElse) {
  EXPECT_EQ(portNumber("0"), 0);
  EXPECT_EQ(portNumber("3333"), 3333);
  EXPECT_EQ(portNumber("65535"), 65535);
  for (const char* bad : {"", "65536", "-1", "+1", "80a", " 80", "0x50", "99999999999"})
    EXPECT_FALSE(portNumber(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kavrin::test
