#pragma once
// The fixture of every black-box test: a sandbox entered before the test body runs.
#include <array>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/fake_pool.hpp"
#include "support/sandbox.hpp"

namespace kavrin::test {

class daemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = box.enter();
    if (why.empty()) return;
    // CI runs as root and must never pass by skipping.
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) FAIL() << why;
    GTEST_SKIP() << why;
  }

  // A sanitizer build of the daemon reports what it finds on its log: any report fails the test,
  // and so does a daemon that does not end with status 0 on SIGTERM.
  void TearDown() override {
    if (ended_) return;
    std::string problems = endDaemon();
    if (!problems.empty()) ADD_FAILURE() << problems << box.logText();
  }

  // Ends the daemon normally, unless it has ended already, so that its leak check runs and its
  // last words are read; returns what went wrong, one line each, or nothing. A test that calls it
  // judges the answer itself: the tear-down then leaves it alone.
  std::string endDaemon() {
    ended_ = true;
    std::string problems;
    if (box.pid() > 0 && !box.exited()) {
      int status = box.stop(SIGTERM, 30s);
      if (status != 0) problems += "the daemon's exit status after SIGTERM: " + std::to_string(status) + "\n";
    }
    for (const std::string& line : box.logLines()) {
      if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos)
        problems += "the daemon reported: " + line + "\n";
    }
    return problems;
  }

  // A pool map with the given "real" URLs; an empty text stands for a null entry.
  static std::string poolMapJson(const std::array<std::string, 3>& reals) {
    std::string json = "{\"pools\":[";
    for (size_t slot = 0; slot < reals.size(); ++slot) {
      if (slot) json += ",";
      json += reals[slot].empty() ? "null"
                                  : "{\"proxy\":\"stratum+tcp://127.0.0.1:" + std::to_string(33300 + slot) +
                                        "\",\"real\":\"" + reals[slot] + "\"}";
    }
    return json + "]}";
  }

  // Arbitrary bytes, the same for the same seed.
  static std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  }

  static std::string tcpUrl(const fakePool& pool) { return "stratum+tcp://127.0.0.1:" + std::to_string(pool.port()); }

  // Starts the daemon on a pool map and waits until its start-up rewrite of both copies is done,
  // so that a test's own later edit is not overwritten by it.
  void startWithPoolMap(const std::array<std::string, 3>& reals, const std::map<std::string, std::string>& env = {}) {
    box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson(reals));
    box.start(env);
    waitUntilListening(box);
    ASSERT_TRUE(eventually([&] { return !box.readFile(box.configDir() + "/pool_map.json").empty(); }))
        << box.logText();
  }

  // Polls a condition the daemon brings about on its own time (a file written after an fsync).
  template <class Condition>
  static bool eventually(Condition condition, std::chrono::milliseconds timeout = 3s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  sandbox box;

 private:
  bool ended_ = false;
};

}  // namespace kavrin::test
