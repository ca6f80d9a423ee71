#include "control/status_report.hpp"

#include <charconv>
#include <vector>

#include <gtest/gtest.h>

namespace kavrin {
namespace {

// /metrics writes a round trip in seconds without floating point: byte for byte what std::to_chars
// of microseconds / 1e6 gives, the fixed form, the exponent form, and the ties between them.
TEST(MetricsSeconds, SameTextAsToCharsOfTheQuotient) {
  std::vector<std::uint32_t> values;
  for (std::uint32_t micros = 0; micros < 300000; ++micros) values.push_back(micros);
  for (std::uint64_t power = 1; power <= 4294967295u; power *= 10)
    for (std::uint64_t digit = 1; digit <= 99 && power * digit <= 4294967295u; ++digit)
      values.push_back(static_cast<std::uint32_t>(power * digit));
  values.push_back(4294967295u);
  size_t wrong = 0;
  for (std::uint32_t micros : values) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, micros / 1e6);
    std::string expected(text, end);
    if (secondsText(micros) != expected && ++wrong <= 5)
      ADD_FAILURE() << micros << ": " << secondsText(micros) << " instead of " << expected;
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kavrin
