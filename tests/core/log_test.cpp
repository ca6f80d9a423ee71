#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fixed_values.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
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

// Every control character, as a byte or as UTF-8, is spelt out byte by byte; so is every byte that
// is not part of valid UTF-8. Text in other scripts stays as it is.
TEST(logEventTest, EscapesEveryControlCharacterAndNothingElse) {
  struct escapeCase {
    const char* name;
    std::string text;
    std::string written;
  };
  const escapeCase cases[] = {
      {"plain", "pool.example.com:3333", "pool.example.com:3333"},
      {"C0 and DEL", "a\x01" "b\n\x1b[2J\x7f", "a\\x01b\\x0a\\x1b[2J\\x7f"},
      {"e acute kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"other scripts kept", "\xe6\xb1\xa0 \xf0\x9f\x98\x80 \xc2\xa0", "\xe6\xb1\xa0 \xf0\x9f\x98\x80 \xc2\xa0"},
      {"NEL as UTF-8", "a\xc2\x85z", "a\\xc2\\x85z"},
      {"C1 first and last as UTF-8", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      {"LINE SEPARATOR", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z"},
      {"PARAGRAPH SEPARATOR", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
      {"raw CSI", "a\x9b" "2Jz", "a\\x9b2Jz"},
      {"raw C1 byte before valid text", "\x85\xc3\xa9", "\\x85\xc3\xa9"},
      {"lone lead byte", "\xc3(", "\\xc3("},
      {"truncated at the end", "ab\xe2\x80", "ab\\xe2\\x80"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong NEL", "\xe0\x82\x85", "\\xe0\\x82\\x85"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"0xff", "\xff", "\\xff"},
  };
  stderrCapture capture;
  for (const escapeCase& one : cases) logEvent("Origin %s end", one.text.c_str());
  std::istringstream lines(capture.finish());
  std::string line;
  for (const escapeCase& one : cases) {
    ASSERT_TRUE(std::getline(lines, line)) << one.name;
    EXPECT_EQ(line.substr(9), "Origin " + one.written + " end") << one.name;
    std::string direct;
    escapeText(one.text, direct);
    EXPECT_EQ(direct, one.written) << one.name;
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

// A field from outside keeps at most logFieldLimit bytes, the mark with its size included, and is
// never cut inside a character; a whole line keeps at most logLineLimit.
TEST(logEventTest, OutsideTextAndLinesAreCut) {
  EXPECT_EQ(outsideText(std::string(logFieldLimit, 'v')), std::string(logFieldLimit, 'v'));
  std::string origin = "http://e" + std::string(8000, 'v') + ".test";
  std::string cut = outsideText(origin);
  EXPECT_LE(cut.size(), logFieldLimit);
  EXPECT_TRUE(cut.starts_with("http://evvv")) << cut;
  EXPECT_TRUE(cut.ends_with("v...[cut, 8013 bytes]")) << cut;
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  std::string kept = outsideText(accents);
  std::string escaped;
  escapeText(kept, escaped);
  EXPECT_EQ(escaped, kept);
  EXPECT_LE(kept.size(), logFieldLimit);

  stderrCapture capture;
  logLine(std::string(10000, 'x'));
  logLine(std::string(3000, '\x01'));
  std::istringstream lines(capture.finish());
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.size() + 1, logLineLimit);
  EXPECT_TRUE(line.ends_with("x...[cut, 10000 bytes]")) << line.substr(line.size() - 40);
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_LE(line.size() + 1, logLineLimit);
  EXPECT_TRUE(line.ends_with("...[cut, 12000 bytes]")) << line.substr(line.size() - 40);
  EXPECT_FALSE(std::getline(lines, line));
}

}  // namespace
}  // namespace kavrin::test
