#include "poolconfig/pool_url.hpp"

#include <gtest/gtest.h>

namespace kavrin {
namespace {

TEST(PoolUrl, ParseForms) {
  struct Case {
    std::string text;
    poolTarget expected;
  };
  const Case cases[] = {
      {"stratum+tcp://pool:3333", {"pool:3333", false}},
      {"stratum+ssl://pool:443", {"pool:443", true}},
      {"pool:3333", {"pool:3333", false}},
      {"STRATUM+SSL://pool:443", {"STRATUM+SSL://pool:443", false}},
      {"stratum+ssl://", {"", true}},
      {"stratum+tcp://", {"", false}},
      {" stratum+tcp://pool:1", {" stratum+tcp://pool:1", false}},
      {"stratum+ssl://[2001:db8::1]:443", {"[2001:db8::1]:443", true}},
      {"", {"", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseURL(c.text), c.expected) << c.text;
}

TEST(PoolUrl, WrittenForms) {
  EXPECT_EQ(realURL({"pool:3333", false}), "stratum+tcp://pool:3333");
  EXPECT_EQ(realURL({"pool:443", true}), "stratum+ssl://pool:443");
  EXPECT_EQ(proxyURL(0), "stratum+tcp://127.0.0.1:33300");
  EXPECT_EQ(proxyURL(2), "stratum+tcp://127.0.0.1:33302");
}

TEST(PoolUrl, OwnAddressIsAPlainPrefixTest) {
  EXPECT_TRUE(isOwnAddress("127.0.0.1:33301"));
  EXPECT_TRUE(isOwnAddress("127.0.0.1:3333"));
  EXPECT_TRUE(isOwnAddress("127.0.0.1:333"));
  EXPECT_FALSE(isOwnAddress("127.0.0.1:33"));
  EXPECT_FALSE(isOwnAddress("127.0.0.1:4000"));
  EXPECT_FALSE(isOwnAddress("localhost:33300"));
}

}  // namespace
}  // namespace kavrin
