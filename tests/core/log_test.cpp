#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/stderr_capture.hpp"

namespace kavrin::test {
namespace {

// Each line is "HH:MM:SS " and the message as printf writes it, whether it fits in a line on the
// stack or needs more room.
TEST(logEventTest, WritesWhatPrintfWould) {
  const std::string longText(300, 'w');
  std::vector<std::string> expected;
  auto both = [&](auto... args) {
    char text[1024];
    std::snprintf(text, sizeof text, args...);
    expected.emplace_back(text);
  };
  stderrCapture capture;
#define KAVRIN_CASE(...) \
  logEvent(__VA_ARGS__); \
  both(__VA_ARGS__)
  KAVRIN_CASE("Slot %u: connection from %s:%u", 2u, "127.0.0.1", 65535u);
  KAVRIN_CASE("%d %d %u %zu", -2147483647 - 1, 0, 4294967295u, static_cast<size_t>(18446744073709551615ull));
  KAVRIN_CASE("took %lldms, %llu bytes, 100%%", -12345678901ll, 18446744073709551615ull);
  KAVRIN_CASE("%s|%s|", "", "TLS=true");
  KAVRIN_CASE("padded %5u and %-4s| and %x", 7u, "ab", 255u);
  KAVRIN_CASE("long %s end %u", longText.c_str(), 9u);
  KAVRIN_CASE("%s", std::string(256, 'f').c_str());  // the most a line on the stack holds
  KAVRIN_CASE("%s", std::string(257, 'g').c_str());
#undef KAVRIN_CASE
  std::istringstream lines(capture.finish());
  std::string line;
  for (const std::string& message : expected) {
    ASSERT_TRUE(std::getline(lines, line)) << message;
    ASSERT_GE(line.size(), 9u);
    EXPECT_EQ(line.substr(9), message);
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[8], ' ');
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

// Text from a file or a request cannot end a line early and forge one of its own.
TEST(logEventTest, ControlCharactersAreEscaped) {
  stderrCapture capture;
  logEvent("Slot 0: pool %s", "evil:1\n12:00:00 Slot 0: connected to x\r\t\x1b[2J\x7f");
  logEvent("ends with its own line feed\n");
  logLine(std::string("long ") + std::string(300, 'l') + "\nforged");
  std::istringstream lines(capture.finish());
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.substr(9), "Slot 0: pool evil:1\\x0a12:00:00 Slot 0: connected to x\\x0d\\x09\\x1b[2J\\x7f");
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.substr(9), "ends with its own line feed");
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.substr(9), "long " + std::string(300, 'l') + "\\x0aforged");
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

}  // namespace
}  // namespace kavrin::test
