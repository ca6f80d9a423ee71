#include <string>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "core/host_port.hpp"

namespace kavrin::test {
namespace {

// The dialer takes a host as an IP address only where the resolver reads it the same: IPv4 as four
// decimal numbers, or IPv6. Every other spelling the resolver takes as an IPv4 address is
// ambiguous and never dialled; the rest are names, for the resolver.
TEST(hostPortTest, HostIsAnAddressAnAmbiguousSpellingOrAName) {
  using kind = hostReading::kind;
  struct spelling {
    const char* host;
    kind read;
  };
  const spelling table[] = {
      {"127.0.0.1", kind::address},    {"0.0.0.0", kind::address},     {"255.255.255.255", kind::address},
      {"10.20.30.40", kind::address},  {"::1", kind::address},         {"2001:db8::7", kind::address},
      {"::ffff:127.0.0.1", kind::address},
      {"01.2.3.4", kind::ambiguous},   {"1.2.3.04", kind::ambiguous},  {"1.2.3", kind::ambiguous},
      {"0x7f.0.0.1", kind::ambiguous}, {"2130706433", kind::ambiguous}, {"0000.1.2.3", kind::ambiguous},
      {"1.2.3.4 ", kind::ambiguous},
      {"256.0.0.1", kind::name},       {"1.2.3.4.5", kind::name},      {"1..3.4", kind::name},
      {"1.2.3.-4", kind::name},        {"1.2.3.+4", kind::name},       {" 1.2.3.4", kind::name},
      {"1.2.3.4:80", kind::name},      {"1.2.3.1000", kind::name},     {"pool.example", kind::name},
      {"", kind::name},
  };
  for (const spelling& each : table) {
    hostReading got = readHost(each.host);
    EXPECT_EQ(got.read, each.read) << each.host;
    if (got.read != kind::address || !got.ip.is_v4()) continue;
    in_addr resolver{};
    ASSERT_EQ(::inet_aton(each.host, &resolver), 1) << each.host;
    EXPECT_EQ(got.ip.to_v4().to_uint(), ntohl(resolver.s_addr)) << each.host;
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

}  // namespace
}  // namespace kavrin::test
