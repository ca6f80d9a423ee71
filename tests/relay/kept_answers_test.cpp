#include "relay/name_lookup.hpp"

#include <gtest/gtest.h>

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

std::vector<tcp::endpoint> at(const char* ip) { return {tcp::endpoint(make_address(ip), 3333)}; }

// A kept answer serves until it is a day old, with its age; a newer answer replaces it; the
// longest unanswered name makes room for a new one; a forgotten name is gone.
TEST(KeptAnswers, ServeUntilADayOldAndMakeRoom) {
  keptAnswers kept;
  auto t0 = keptAnswers::clock::time_point{} + 1000h;
  kept.remember("pool.test:3333", at("192.0.2.1"), t0);
  struct Case {
    std::chrono::seconds later;
    bool served;
  };
  for (const Case& c : {Case{0s, true}, Case{90s, true}, Case{keptAnswerLife - 1s, true}, Case{keptAnswerLife, false},
                        Case{keptAnswerLife + 1h, false}}) {
    auto found = kept.find("pool.test:3333", t0 + c.later);
    ASSERT_EQ(found.has_value(), c.served) << c.later.count();
    if (found) {
      EXPECT_EQ(found->endpoints, at("192.0.2.1"));
      EXPECT_EQ(found->age, c.later);
    }
  }
  EXPECT_FALSE(kept.find("pool.test:4444", t0));

  kept.remember("pool.test:3333", at("192.0.2.2"), t0 + 23h);
  ASSERT_TRUE(kept.find("pool.test:3333", t0 + 30h));
  EXPECT_EQ(kept.find("pool.test:3333", t0 + 30h)->endpoints, at("192.0.2.2"));

  for (unsigned i = 1; i < keptNamesPerSlot; ++i) kept.remember("other" + std::to_string(i), at("192.0.2.9"), t0 + 24h + i * 1s);
  EXPECT_TRUE(kept.find("pool.test:3333", t0 + 25h));
  kept.remember("newcomer", at("192.0.2.9"), t0 + 25h);
  EXPECT_FALSE(kept.find("pool.test:3333", t0 + 25h)) << "the longest unanswered name makes room";
  EXPECT_TRUE(kept.find("other1", t0 + 25h));
  EXPECT_TRUE(kept.find("newcomer", t0 + 25h));

  kept.forget("other1");
  EXPECT_FALSE(kept.find("other1", t0 + 25h));
  EXPECT_TRUE(kept.find("newcomer", t0 + 25h)) << "only the name forgotten goes";
}

}  // namespace
}  // namespace kavrin
